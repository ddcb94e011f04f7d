// Soak test of the relay against the real binary: sustained delivery
// between many clients, every message arriving once, whole and in its
// sender's order. Sizes grow with CHAT_RELAY_SOAK_SCALE (scripts/soak.sh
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

uint32_t mix(uint32_t a, uint32_t b) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ (h >> 13);
}

// The message that `sender` sends as its `seq`-th: "SENDER.SEQ." and a
// filler that depends on both, so a receiver can rebuild it byte for byte.
// Mostly chat-sized; some pass the server's 1024-byte buffers, a few need
// the 64-bit length form.
std::string load_body(int sender, int seq) {
  uint32_t h = mix(static_cast<uint32_t>(sender), static_cast<uint32_t>(seq));
  size_t size = seq % 997 == 500 ? 70000 + h % 1000 : h % 50 == 0 ? 1024 + h % 3000 : 8 + h % 120;
  std::string body = std::to_string(sender) + "." + std::to_string(seq) + ".";
  for (size_t k = body.size(); k < size; ++k)
    body.push_back(static_cast<char>('a' + (seq + k) % 26));
  return body;
}

int load_target(int sender, int seq, int clients) {
  return static_cast<int>(mix(static_cast<uint32_t>(seq), static_cast<uint32_t>(sender)) %
                          static_cast<uint32_t>(clients));
}

// Sends one message as a text frame, a binary frame, or three fragments
// with a ping between the first two.
void append_frames(std::string& out, int seq, const std::string& text) {
  if (seq % 13 == 5) {
    size_t third = text.size() / 3;
    out += client_frame(1, std::string_view(text).substr(0, third), false);
    if (seq % 39 == 5) out += client_frame(9, "p");
    out += client_frame(0, std::string_view(text).substr(third, third), false);
    out += client_frame(0, std::string_view(text).substr(2 * third), true);
  } else {
    out += client_frame(seq % 17 == 3 ? 2 : 1, text);
  }
}

TEST(SoakDelivery, EveryMessageArrivesOnceWholeAndInSenderOrder) {
  raise_open_file_limit();
  auto server = ServerProcess::start();
  ASSERT_TRUE(server->running());
  // ~100k messages at scale 1.
  constexpr int kClients = 24;
  const long total = 100000L * soak_scale();
  const int per_sender = static_cast<int>(total / kClients);
  auto name = [](int i) { return "d" + std::to_string(i); };

  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WsClient>(server->port(), name(i)));
    ASSERT_TRUE(clients.back()->ok());
  }
  ASSERT_TRUE(server->wait_for_count("New Connection: ", kClients));
  const int fds_before = server->settled_fds();
  const long rss_before = server->rss_kb();
  // expected[r][s]: how many messages s sends to r.
  std::vector<std::vector<long>> expected(kClients, std::vector<long>(kClients, 0));
  for (int s = 0; s < kClients; ++s) {
    for (int k = 0; k < per_sender; ++k) ++expected[load_target(s, k, kClients)][s];
  }

  std::atomic<long> received{0}, bytes{0}, out_of_order{0}, corrupted{0}, lost{0};
  std::mutex mutex;
  std::vector<std::string> problems;
  auto problem = [&](std::string text) {
    std::lock_guard lock(mutex);
    if (problems.size() < 10) problems.push_back(std::move(text));
  };
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int r = 0; r < kClients; ++r) {
    threads.emplace_back([&, r] {
      long want = 0;
      for (long n : expected[r]) want += n;
      std::vector<int> last(kClients, -1);
      std::vector<long> got(kClients, 0);
      constexpr std::string_view kKey = R"("message":")";
      for (long n = 0; n < want; ++n) {
        auto text = clients[r]->read_text(15s);
        if (!text) {
          problem(name(r) + ": nothing more after " + std::to_string(n) + " of " +
                  std::to_string(want));
          break;
        }
        size_t at = text->find(kKey);
        int s = -1, seq = -1;
        if (at != std::string::npos) {
          std::sscanf(text->c_str() + at + kKey.size(), "%d.%d.", &s, &seq);
        }
        if (s < 0 || s >= kClients || seq < 0 || seq >= per_sender ||
            load_target(s, seq, kClients) != r ||
            *text != outgoing(load_body(s, seq), name(s), name(r))) {
          ++corrupted;
          problem(name(r) + ": unexpected " + text->substr(0, 200));
          continue;
        }
        if (seq <= last[s]) {
          ++out_of_order;
          problem(name(r) + ": from " + name(s) + " " + std::to_string(seq) + " after " +
                  std::to_string(last[s]));
        }
        last[s] = seq;
        ++got[s];
        ++received;
        bytes += static_cast<long>(text->size());
      }
      for (int s = 0; s < kClients; ++s) lost += std::max(0L, expected[r][s] - got[s]);
    });
  }
  for (int s = 0; s < kClients; ++s) {
    threads.emplace_back([&, s] {
      set_send_timeout(clients[s]->raw(), 30s);
      std::string burst;
      for (int k = 0; k < per_sender; ++k) {
        append_frames(burst, k, incoming(load_body(s, k), name(load_target(s, k, kClients))));
        if (burst.size() >= 64 * 1024 || k + 1 == per_sender) {
          if (!clients[s]->raw().send(burst)) {
            problem(name(s) + ": send failed at " + std::to_string(k));
            return;
          }
          burst.clear();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  Figures f;
  f.add("clients", kClients);
  f.add("messages", static_cast<long long>(per_sender) * kClients);
  f.add("received", received);
  f.add("bytes", bytes);
  f.add("lost", lost);
  f.add("out_of_order", out_of_order);
  f.add("corrupted", corrupted);
  f.add("ms", ms);
  f.add("fds_before", fds_before);
  f.add("fds_after", server->open_fds());
  f.add("rss_kb_before", rss_before);
  f.add("rss_kb_after", server->rss_kb());
  for (auto& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(received.load(), static_cast<long>(per_sender) * kClients);
  EXPECT_EQ(server->out().find("SEND MESSAGE FAILED"), std::string::npos);
}

}  // namespace
}  // namespace chat_relay::testing
