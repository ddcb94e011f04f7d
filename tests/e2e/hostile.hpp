// What the hostile-client tests share: a server started for each test
// with a prober that asks it for /count every few milliseconds while the
// test attacks it, and the bounds its descriptors and memory must keep.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kHeadLimit = 1048576 + 4096;

inline long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Asks for /count on fresh connections every few milliseconds while a test
// attacks the server.
class Prober {
 public:
  explicit Prober(const ServerProcess& server) : server_(server), thread_([this] { run(); }) {}
  ~Prober() { stop(); }
  void stop() {
    if (!stop_.exchange(true)) thread_.join();
  }
  long probes() const { return probes_; }
  long failures() const { return failures_; }
  long slowest_ms() const { return slowest_ms_; }

 private:
  // At least one probe, even when the test is over before this thread first
  // runs: a short attack on a busy machine must not pass unprobed.
  void run() {
    do {
      auto started = Clock::now();
      auto r = http_get(server_.port(), "/count");
      long ms = elapsed_ms(started);
      ++probes_;
      if (!r || r->status != 200 || r->body.rfind("{\"no\":", 0) != 0) ++failures_;
      slowest_ms_ = std::max<long>(slowest_ms_, ms);
      if (!stop_) std::this_thread::sleep_for(20ms);
    } while (!stop_);
  }
  const ServerProcess& server_;
  std::atomic<bool> stop_{false};
  std::atomic<long> probes_{0}, failures_{0}, slowest_ms_{0};
  std::thread thread_;
};

// The cases of a table, once per soak round: the long form repeats them so
// that a leak per connection shows in the memory figures.
template <class Case>
std::vector<Case> rounds_of(const std::vector<Case>& cases) {
  std::vector<Case> all;
  for (int i = 0; i < soak_scale(); ++i) all.insert(all.end(), cases.begin(), cases.end());
  return all;
}

class HostileHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    raise_open_file_limit();
    server_ = ServerProcess::start({.env = {kLargeBlocksToTheSystem}});
    ASSERT_TRUE(server_->running());
    // The server's resident size once the first connections have been
    // served: the loops' buffers exist by then.
    for (int i = 0; i < 4; ++i) http_get(server_->port(), "/count");
    server_->reset_peak_rss();
    rss_before_ = server_->rss_kb();
    fds_before_ = server_->settled_fds();
    prober_ = std::make_unique<Prober>(*server_);
  }

  void TearDown() override {
    if (!prober_) return;
    // Served during the attack, and still served after it.
    auto after = http_get(server_->port(), "/count");
    prober_->stop();
    // Every hostile connection has been closed on the client's side by now;
    // the server must have let go of each of them.
    EXPECT_TRUE(server_->wait_for_fds(fds_before_));
    std::printf(
        "[ figures  ] probes=%ld failed_probes=%ld slowest_probe_ms=%ld fds_before=%d "
        "fds_after=%d rss_kb_before=%ld rss_kb_max=%ld rss_kb_after=%ld\n",
        prober_->probes(), prober_->failures(), prober_->slowest_ms(), fds_before_,
        server_->open_fds(), rss_before_, max_rss_kb(), server_->rss_kb());
    RecordProperty("probes", std::to_string(prober_->probes()));
    RecordProperty("failed_probes", std::to_string(prober_->failures()));
    RecordProperty("rss_kb_before", std::to_string(rss_before_));
    RecordProperty("rss_kb_max", std::to_string(max_rss_kb()));
    EXPECT_TRUE(after && after->status == 200);
    EXPECT_EQ(prober_->failures(), 0);
    EXPECT_GT(prober_->probes(), 0);
    // A probe is a loopback round trip; one that waited on a hostile
    // connection's work would take seconds.
    EXPECT_LT(prober_->slowest_ms(), server_->sanitized() ? 5000 : 2000);
    EXPECT_TRUE(server_->running());
  }

  long max_rss_kb() const { return server_->peak_rss_kb(); }
  // Growth of the server's memory allowed for `connections` connections
  // that each legitimately hold one head of up to the limit: the buffer
  // (a little more while it grows), plus 8 MiB for the allocator. A
  // sanitized server keeps freed memory in quarantine, so it gets far more.
  long head_bound_kb(int connections) const {
    long kb = connections * static_cast<long>(kHeadLimit * 3 / 2 / 1024) + 8 * 1024;
    return server_->sanitized() ? kb + 320 * 1024 : kb;
  }
  int port() const { return server_->port(); }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Prober> prober_;
  long rss_before_ = 0;
  int fds_before_ = 0;
};

}  // namespace chat_relay::testing
