// WebSocket load generator for the relay: opens many client connections at
// /usr/cN, drives one of several scenarios, measures messages/s and latency,
// and verifies that every message arrived exactly once, whole and in
// per-sender order. Exit status: 0 all verified, 1 verification failed,
// 2 usage error, 3 set-up failure or time-out.
//
// Each message carries its own proof: "message":"cS:SEQ:NS:xxx..." names
// the sender, its per-sender sequence number and the send time (monotonic
// nanoseconds since the run started), padded with 'x' to a fixed length.
// Every sender has exactly one recipient, which checks SEQ against the count
// it has seen so far; that count is also the sender's flow-control window.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/clients.hpp"
#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/report.hpp"
#include "bench/loadgen/stalled_client.hpp"

namespace chat_relay::loadgen {
namespace {

void raise_fd_limit(size_t need) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= need) return;
  rlimit want = rl;
  want.rlim_cur = need;
  if (want.rlim_max < need) want.rlim_max = need;
  if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
    want.rlim_max = rl.rlim_max;
    want.rlim_cur = std::min<rlim_t>(need, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &want);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < need) {
    std::fprintf(stderr, "loadgen: warning: open files limited to %llu, %zu wanted\n",
                 static_cast<unsigned long long>(rl.rlim_cur), need);
  }
}

// Bounds the whole run: a hung server or a lost wake-up ends the process.
void start_watchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "loadgen: time-out after %.0f s\n", seconds);
    std::fflush(stderr);
    _exit(3);
  }).detach();
}

int run(const Options& opt) {
  Shared s;
  s.opt = opt;
  s.epoch_ns = now_ns();
  signal(SIGPIPE, SIG_IGN);

  // Connections: pairs (c2k <-> c2k+1), fan-in (c1..cN -> c0), idle, and for
  // the stalled run the pairs plus paced senders to the client "stall".
  int regular = opt.scenario == "fanin"  ? opt.senders + 1
                : opt.scenario == "idle" ? opt.connections
                                         : opt.clients;
  int paced = opt.scenario == "stalled" ? opt.stall_senders : 0;
  int total = regular + paced;
  for (int i = 0; i < total; ++i) {
    auto c = std::make_unique<Conn>();
    c->index = i;
    c->name = std::string("c").append(std::to_string(i));
    s.conns.push_back(std::move(c));
  }
  if (opt.scenario == "pairs" || opt.scenario == "stalled") {
    for (int i = 0; i < regular; ++i) s.conns[i]->target = i ^ 1;
  } else if (opt.scenario == "fanin") {
    for (int i = 1; i < regular; ++i) s.conns[i]->target = 0;
  }
  // Paced senders all write to one extra name that the stalled client takes;
  // its connection is not in s.conns, so the target is a stand-in entry.
  int stall_index = -1;
  if (paced > 0) {
    auto c = std::make_unique<Conn>();
    c->index = total;
    c->name = "stall";
    c->state = ConnState::kClosed;
    stall_index = total;
    s.conns.push_back(std::move(c));
    for (int i = regular; i < total; ++i) {
      s.conns[i]->target = stall_index;
      s.conns[i]->paced = true;
      s.conns[i]->verified = false;
    }
  }
  // Message length: the envelope {"msg_type":"chat","message":"","to":""} is
  // 40 bytes plus the recipient's name; the rest of --size is the message.
  size_t longest_name = 1 + std::to_string(total).size();
  s.message_len = opt.size > static_cast<int>(40 + longest_name + 48)
                      ? static_cast<size_t>(opt.size) - 40 - longest_name
                      : 48;

  if (s.opt.src_addrs == 0) s.opt.src_addrs = 1 + total / 20000;
  raise_fd_limit(static_cast<size_t>(total) + 256);

  int nworkers = std::min(opt.threads, total);
  for (int k = 0; k < nworkers; ++k) {
    auto w = std::make_unique<Worker>();
    w->id = k;
    w->shared = &s;
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    w->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->evfd, &ev);
    w->wake.assign(static_cast<size_t>(nworkers), 0);
    w->rng = 0x2545F4914F6CDD1Dull ^ (static_cast<uint64_t>(k + 1) * 0x9E3779B97F4A7C15ull);
    w->connect_limit = std::max(1, opt.connect_parallel / nworkers);
    s.workers.push_back(std::move(w));
  }
  // Partners of a pair share a worker, so their round trip stays on one thread.
  for (int i = 0; i < total; ++i) {
    int k = (opt.scenario == "pairs" || opt.scenario == "stalled") && i < regular
                ? (i / 2) % nworkers
                : i % nworkers;
    Conn* c = s.conns[i].get();
    c->worker = k;
    s.workers[k]->conns.push_back(c);
    if (c->target >= 0) s.workers[k]->senders.push_back(c);
  }

  double bound = opt.connect_timeout + opt.warmup + opt.duration + opt.drain_timeout + opt.settle +
                 (paced > 0 ? opt.stall_wait + 15 : 0) + 30;
  start_watchdog(bound);

  long long rss_before = opt.server_pid > 0 ? read_rss(opt.server_pid) : -1;

  StalledClient stalled;
  if (opt.scenario == "stalled") {
    std::string error;
    if (!stalled.open(s.opt, error)) {
      std::fprintf(stderr, "loadgen: stalled client: %s\n", error.c_str());
      return 3;
    }
  }

  std::vector<std::thread> threads;
  for (auto& w : s.workers) threads.emplace_back([&w] { run_worker(*w); });
  auto stop_all = [&] {
    set_phase(s, kStop);
    for (auto& t : threads) t.join();
    for (auto& c : s.conns) {
      if (c->fd >= 0) close(c->fd);
    }
  };

  // Connect, upgrade and probe every client.
  uint64_t deadline = now_ns() + static_cast<uint64_t>(opt.connect_timeout * 1e9);
  while (s.ready.load() < total && !s.fatal.load() && now_ns() < deadline) sleep_ms(1);
  if (s.ready.load() < total) {
    std::fprintf(stderr, "loadgen: only %d of %d clients connected and ready (%d upgraded)\n",
                 s.ready.load(), total, s.opened.load());
    stop_all();
    report_faults(s);
    return 3;
  }
  double handshake_s = static_cast<double>(s.all_open_ns.load() - s.first_connect_ns.load()) / 1e9;
  double handshakes_per_s = handshake_s > 0 ? total / handshake_s : 0;

  if (opt.scenario == "idle") {
    sleep_ms(static_cast<uint64_t>(opt.settle * 1000));
    long long rss_after = opt.server_pid > 0 ? read_rss(opt.server_pid) : -1;
    std::printf("idle: %d connections, %.0f handshakes/s", total, handshakes_per_s);
    double per_conn = -1;
    if (rss_before > 0 && rss_after > 0) {
      per_conn = static_cast<double>(rss_after - rss_before) / total;
      std::printf(", server RSS %.1f MiB -> %.1f MiB, %.0f bytes/connection",
                  rss_before / 1048576.0, rss_after / 1048576.0, per_conn);
    }
    std::printf(
        "\nRESULT scenario=idle connections=%d handshakes_per_s=%.0f rss_before=%lld "
        "rss_after=%lld rss_per_conn=%.0f\n",
        total, handshakes_per_s, rss_before, rss_after, per_conn);
    std::fflush(stdout);
    stop_all();
    return report_faults(s);
  }

  // Across two nodes a name is known on the other node only once its claim
  // has gone round the cluster: give the claims a moment before the load.
  if (opt.port2 > 0) sleep_ms(static_cast<uint64_t>(opt.settle * 1000));

  // Warm-up, measurement, drain. The stalled client is watched all along.
  std::optional<double> drop_s;
  uint64_t load_start = 0;
  auto watch = [&](uint64_t until) {
    while (now_ns() < until) {
      if (paced > 0 && !drop_s && stalled.dropped()) {
        drop_s = static_cast<double>(now_ns() - load_start) / 1e9;
      }
      sleep_ms(paced > 0 ? 5 : 1);
      if (s.fatal.load()) return;
    }
  };
  set_phase(s, kWarmup);
  load_start = now_ns();
  watch(load_start + static_cast<uint64_t>(opt.warmup * 1e9));
  double cpu_before = opt.server_pid > 0 ? read_cpu_seconds(opt.server_pid) : -1;
  set_phase(s, kMeasure);
  uint64_t measure_start = now_ns();
  watch(measure_start + static_cast<uint64_t>(opt.duration * 1e9));
  set_phase(s, kDrain);
  uint64_t measure_end = now_ns();
  double cpu_after = opt.server_pid > 0 ? read_cpu_seconds(opt.server_pid) : -1;

  auto undelivered = [&] {
    uint64_t missing = 0;
    for (auto& c : s.conns) {
      if (c->target >= 0 && c->verified) {
        missing +=
            c->sent.load(std::memory_order_acquire) - c->delivered.load(std::memory_order_acquire);
      }
    }
    return missing;
  };
  uint64_t drain_deadline = now_ns() + static_cast<uint64_t>(opt.drain_timeout * 1e9);
  while (undelivered() > 0 && now_ns() < drain_deadline && !s.fatal.load()) sleep_ms(1);
  if (paced > 0 && !drop_s) {
    watch(measure_end + static_cast<uint64_t>(opt.stall_wait * 1e9));
  }
  uint64_t missing = undelivered();
  stop_all();

  if (missing > 0) {
    fault(s, std::to_string(missing) + " message(s) never arrived");
    int shown = 0;
    for (auto& c : s.conns) {
      if (c->target >= 0 && c->verified && c->sent.load() != c->delivered.load()) {
        std::fprintf(stderr, "  %s -> %s: sent %llu, arrived %llu\n", c->name.c_str(),
                     s.conns[c->target]->name.c_str(),
                     static_cast<unsigned long long>(c->sent.load()),
                     static_cast<unsigned long long>(c->delivered.load()));
        if (++shown == 10) break;
      }
    }
  }

  Histogram latency;
  uint64_t measured = 0;
  for (auto& w : s.workers) {
    latency.merge(w->latency);
    measured += w->measured;
  }
  // Fairness: how far apart the busiest and the least served sender ended.
  uint64_t sent_total = 0, sent_min = UINT64_MAX, sent_max = 0;
  for (auto& c : s.conns) {
    if (c->target < 0 || !c->verified) continue;
    uint64_t n = c->sent.load();
    sent_total += n;
    sent_min = std::min(sent_min, n);
    sent_max = std::max(sent_max, n);
  }
  double window = static_cast<double>(measure_end - measure_start) / 1e9;
  double rate = static_cast<double>(measured) / window;
  double p50 = static_cast<double>(latency.quantile(0.50)) / 1000.0;
  double p99 = static_cast<double>(latency.quantile(0.99)) / 1000.0;
  double cores = cpu_before >= 0 && cpu_after >= 0 ? (cpu_after - cpu_before) / window : -1;

  std::printf(
      "%s: %d clients, %.0f messages/s, latency p50 %.1f us, p99 %.1f us "
      "(%llu measured, %llu sent in all, %llu to %llu per sender)",
      opt.scenario.c_str(), regular, rate, p50, p99, static_cast<unsigned long long>(measured),
      static_cast<unsigned long long>(sent_total), static_cast<unsigned long long>(sent_min),
      static_cast<unsigned long long>(sent_max));
  if (cores >= 0) std::printf(", server CPU %.2f cores", cores);
  if (paced > 0) {
    if (drop_s)
      std::printf(", stalled client dropped after %.2f s (%s)", *drop_s, stalled.how().c_str());
    else
      std::printf(", stalled client not dropped within %.0f s",
                  opt.warmup + opt.duration + opt.stall_wait);
  }
  std::printf(
      "\nRESULT scenario=%s clients=%d msgs_per_s=%.0f p50_us=%.1f p99_us=%.1f "
      "server_cores=%.2f sender_min=%llu sender_max=%llu",
      opt.scenario.c_str(), regular, rate, p50, p99, cores,
      static_cast<unsigned long long>(sent_min), static_cast<unsigned long long>(sent_max));
  if (paced > 0) {
    if (drop_s)
      std::printf(" drop_s=%.2f", *drop_s);
    else
      std::printf(" drop_s=none");
  }
  std::printf("\n");
  std::fflush(stdout);
  return report_faults(s);
}

}  // namespace
}  // namespace chat_relay::loadgen

int main(int argc, char** argv) {
  auto opt = chat_relay::loadgen::parse_options(argc, argv);
  if (!opt) {
    chat_relay::loadgen::usage();
    return 2;
  }
  return chat_relay::loadgen::run(*opt);
}
