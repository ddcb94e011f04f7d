// Soak test of the relay against the real binary: a recipient that stops
// reading stalls only those who write to it, and the server's memory stays
// bounded meanwhile. Sizes grow with CHAT_RELAY_SOAK_SCALE (scripts/soak.sh
// runs the long forms); at the default it finishes in seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/soak.hpp"

namespace chat_relay::testing {
namespace {

TEST(SoakStalledReader, StallsOnlyItsSendersAndMemoryStaysBounded) {
  auto server = ServerProcess::start({.env = {kLargeBlocksToTheSystem}});
  ASSERT_TRUE(server->running());
  const int port = server->port();
  constexpr int kSenders = 6;
  constexpr int kFlood = 64;           // messages per sender to the sink
  constexpr size_t kBig = 512 * 1024;  // far below the message bound
  constexpr int kPairs = 8;
  // Rounds of relaying while the flood is stalled; the whole stall stays
  // well inside the server's 10 s write limit even in the long form.
  const int rounds = std::min(5 * soak_scale(), 40);
  constexpr int kPerRound = 50;  // messages per pair and round

  WsClient sink(port, "sink");
  ASSERT_TRUE(sink.ok());
  sink.raw().set_receive_buffer(4096);
  WsClient observer(port, "obs");
  ASSERT_TRUE(observer.ok());
  std::vector<std::unique_ptr<WsClient>> senders, pair_a, pair_b;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<WsClient>(port, "stall" + std::to_string(i)));
    ASSERT_TRUE(senders.back()->ok());
  }
  for (int i = 0; i < kPairs; ++i) {
    pair_a.push_back(std::make_unique<WsClient>(port, "pa" + std::to_string(i)));
    pair_b.push_back(std::make_unique<WsClient>(port, "pb" + std::to_string(i)));
    ASSERT_TRUE(pair_a.back()->ok() && pair_b.back()->ok());
  }
  const int total_clients = 2 + kSenders + 2 * kPairs;
  ASSERT_TRUE(server->wait_for_count("New Connection: ", total_clients));
  server->reset_peak_rss();
  const long rss_before = server->rss_kb();
  const int fds_before = server->open_fds();

  // Each sender floods the sink, then tells the observer it got through.
  std::vector<std::atomic<int>> flooded(kSenders);
  std::vector<std::thread> flood;
  const std::string big_frame = client_frame(1, incoming(std::string(kBig, 'z'), "sink"));
  for (int i = 0; i < kSenders; ++i) {
    flood.emplace_back([&, i] {
      set_send_timeout(senders[i]->raw(), 30s);
      for (int k = 0; k < kFlood; ++k) {
        if (!senders[i]->raw().send(big_frame)) return;
        ++flooded[i];
      }
      senders[i]->send_text(incoming("through " + std::to_string(i), "obs"));
    });
  }
  std::this_thread::sleep_for(1s);  // the sink's buffers fill up

  // Meanwhile the pairs relay in rounds; each round must finish promptly.
  long max_round_ms = 0, relayed = 0;
  std::atomic<long> lost{0};
  for (int round = 0; round < rounds; ++round) {
    auto started = Clock::now();
    std::vector<std::thread> pairs;
    for (int p = 0; p < kPairs; ++p) {
      pairs.emplace_back([&, p, round] {
        std::string to = "pb" + std::to_string(p), from = "pa" + std::to_string(p);
        std::string burst;
        for (int k = 0; k < kPerRound; ++k) {
          burst += client_frame(1, incoming(std::to_string(round) + "." + std::to_string(k), to));
        }
        pair_a[p]->raw().send(burst);
        for (int k = 0; k < kPerRound; ++k) {
          auto text = pair_b[p]->read_text(10s);
          if (!text ||
              *text != outgoing(std::to_string(round) + "." + std::to_string(k), from, to)) {
            lost += kPerRound - k;
            return;
          }
        }
      });
    }
    for (auto& t : pairs) t.join();
    relayed += kPairs * kPerRound;
    max_round_ms = std::max<long>(
        max_round_ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    std::this_thread::sleep_for(100ms);
  }
  // A stalled sender's own connection still takes messages at once.
  long to_stalled_lost = 0;
  for (int i = 0; i < kSenders; ++i) {
    std::string to = "stall" + std::to_string(i);
    observer.send_text(incoming("to a stalled sender", to));
    if (senders[i]->read_text(5s) != outgoing("to a stalled sender", "obs", to)) ++to_stalled_lost;
  }
  int flooded_during_stall = 0;
  for (auto& n : flooded) flooded_during_stall += n;
  const long rss_max = server->peak_rss_kb();

  // The sink goes away: its senders go on, and their last words arrive.
  reset_connection(sink.raw());
  for (auto& t : flood) t.join();
  std::set<std::string> through;
  for (int i = 0; i < kSenders; ++i) {
    if (auto text = observer.read_text(20s)) through.insert(*text);
  }
  for (int i = 0; i < kSenders; ++i) {
    std::string from = "stall" + std::to_string(i);
    EXPECT_EQ(through.count(outgoing("through " + std::to_string(i), from, "obs")), 1u) << from;
  }
  EXPECT_TRUE(server->wait_for_out(
      "Disconnected sink | Remaining: " + std::to_string(total_clients - 1) + "\n"));
  EXPECT_EQ(count_body(port), "{\"no\":" + std::to_string(total_clients - 1) + "}\n");
  const long rss_after = server->rss_kb();

  Figures f;
  f.add("clients", total_clients);
  f.add("messages", relayed + kSenders);
  f.add("stalled_senders", kSenders);
  f.add("flood_frames_sent_during_stall", flooded_during_stall);
  f.add("faults", 1);
  f.add("lost", lost + to_stalled_lost);
  f.add("max_round_ms", max_round_ms);
  f.add("fds_before", fds_before);
  f.add("fds_after", server->open_fds());
  f.add("rss_kb_before", rss_before);
  f.add("rss_kb_max", rss_max);
  f.add("rss_kb_after", rss_after);

  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(to_stalled_lost, 0);
  // The flood must really have stalled, or nothing here was tested.
  EXPECT_LT(flooded_during_stall, kSenders * kFlood);
  // Pairs that have nothing to do with the sink relay as if it were not
  // there: a round is a few milliseconds; a loop blocked by a stalled write
  // would make it wait for the write limit (10 s).
  EXPECT_LT(max_round_ms, 3000);
  // A stalled sender's session holds the message it is writing (as read,
  // as queued for the sink, and the part the socket has not taken), and the
  // server reads no further from it: about 3 x kBig per sender, plus the
  // allocator's slack. Reading on and buffering what the senders keep
  // pushing would cost up to the whole flood (kSenders x kFlood x kBig).
  const long bound_kb =
      server->sanitized() ? 320 * 1024 : static_cast<long>(kSenders * 4 * kBig / 1024) + 8 * 1024;
  EXPECT_LT(rss_max - rss_before, bound_kb) << rss_before << " kB before, " << rss_max << " kB max";
}

}  // namespace
}  // namespace chat_relay::testing
