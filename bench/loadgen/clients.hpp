// The client machinery: connections driven by worker threads, each with an
// epoll set of its own, that connect, upgrade, send their window of chat
// messages and verify what arrives. The scenarios set the connections up
// and move every worker through the phases.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/ws_client.hpp"

namespace chat_relay::loadgen {

inline uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline void sleep_ms(uint64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// kBig: the big-message clients send their envelopes; kStorm: a lost
// connection is no fault but is opened again (the server is being restarted).
enum Phase : int { kConnect, kWarmup, kMeasure, kDrain, kBig, kStorm, kStop };

enum class ConnState { kNotStarted, kConnecting, kHandshake, kOpen, kClosed };

struct Conn {
  int index = 0;
  int worker = 0;
  std::string name;
  int fd = -1;
  ConnState state = ConnState::kNotStarted;
  Handshake handshake;
  std::string in;
  size_t in_pos = 0;
  std::string out;
  size_t out_pos = 0;
  std::string fragments;
  bool in_fragment = false;

  // Sender side, owned by this connection's worker.
  int target = -1;  // index of the recipient connection, -1 for none
  bool paced = false;
  int rate = 0;                 // paced: messages/s
  uint64_t pace_offset_ns = 0;  // paced: where in its period this sender sends
  bool verified = true;         // whether the recipient checks what this one sends
  std::atomic<uint64_t> sent{0};
  // Written only by the recipient's worker: messages that arrived in order.
  // Its own cache line, as another thread writes it.
  alignas(64) std::atomic<uint64_t> delivered{0};
  bool ready = false;

  // Big-message run: 0 not started, 1 sent and waiting for the echo of its
  // closing message, 2 done.
  int big_stage = 0;
  // Reconnect storm: when the connection was lost, the last refusal and
  // when the new connection was registered again (monotonic ns, 0 = not yet).
  uint64_t lost_ns = 0;
  uint64_t last_refused_ns = 0;
  uint64_t back_ns = 0;
  uint64_t retry_at_ns = 0;
  uint64_t connect_ns = 0;  // when the current connect was made
  uint32_t refusals = 0;
  uint32_t failures = 0;  // accepted, then closed or reset before registering
};

struct Shared;

struct Worker {
  int id = 0;
  int epfd = -1;
  int evfd = -1;
  std::vector<Conn*> conns;
  std::vector<Conn*> senders;
  size_t next_connect = 0;
  int connecting = 0;
  int connect_limit = 1;
  Histogram latency;
  uint64_t measured = 0;
  std::vector<char> wake;  // workers to notify after this round
  uint64_t rng = 0;
  Shared* shared = nullptr;
  std::vector<Conn*> retry;  // reconnect storm: connections waiting to connect again
};

struct Shared {
  Options opt;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<int> phase{kConnect};
  std::atomic<uint64_t> load_start_ns{0};  // when senders started, for pacing
  uint64_t epoch_ns = 0;
  std::atomic<int> opened{0};
  std::atomic<int> ready{0};
  std::atomic<int> fatal{0};
  std::atomic<uint64_t> first_connect_ns{0};
  std::atomic<uint64_t> all_open_ns{0};
  std::atomic<uint64_t> all_ready_ns{0};
  // Big-message run: clients sending now (bounded by --big-parallel), done.
  std::atomic<int> big_active{0};
  std::atomic<int> big_done{0};
  // Reconnect storm.
  std::atomic<int> storm_lost{0};
  std::atomic<int> storm_back{0};
  std::atomic<uint64_t> first_lost_ns{0};
  std::atomic<uint64_t> first_open_ns{0};  // first upgrade the new server answered
  std::atomic<uint64_t> storm_refusals{0};
  std::map<std::string, uint64_t> storm_failures;  // by reason, under error_mu
  size_t message_len = 0;
  std::atomic<uint64_t> errors{0};
  std::mutex error_mu;
  std::vector<std::string> error_samples;
};

// Records a verification or protocol fault; the first few are kept for the report.
void fault(Shared& s, std::string text);

// Wakes a worker blocked in epoll_wait, to see a new phase or new window.
void wake_worker(Worker& w);

// Moves every worker to `phase`; the warm-up starts the pacing clock.
void set_phase(Shared& s, int phase);

// The event loop of one worker thread, until the phase is kStop.
void run_worker(Worker& w);

}  // namespace chat_relay::loadgen
