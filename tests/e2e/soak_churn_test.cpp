// Soak test of the relay against the real binary: waves of clients that
// come and go (cleanly, by dropping the TCP stream, by breaking the
// protocol) leave no connection, line or descriptor behind. Sizes grow with
// CHAT_RELAY_SOAK_SCALE (scripts/soak.sh runs the long forms); at the
// default it finishes in seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/soak.hpp"

namespace chat_relay::testing {
namespace {

// How many "New Connection" and "Disconnected" lines each name has.
std::map<std::string, std::pair<int, int>> lines_per_name(const std::string& out) {
  std::map<std::string, std::pair<int, int>> names;
  std::istringstream lines(out);
  std::string line;
  constexpr std::string_view kNew = "New Connection: ";
  constexpr std::string_view kGone = "Disconnected ";
  while (std::getline(lines, line)) {
    // The first line follows the start-up text, which ends without a newline.
    if (line.rfind("Website mode : ", 0) == 0) line.erase(0, line.find(kNew));
    if (line.rfind(kNew, 0) == 0) {
      ++names[line.substr(kNew.size(), line.rfind(" | Total: ") - kNew.size())].first;
    } else if (line.rfind(kGone, 0) == 0) {
      ++names[line.substr(kGone.size(), line.rfind(" | Remaining: ") - kGone.size())].second;
    }
  }
  return names;
}

long occurrences(const std::string& text, std::string_view needle) {
  long n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// How a churn client leaves, after its messages have been exchanged.
enum class Ending {
  kClose1000,           // close frame, answered with the same code
  kClose1001,           // going away: no console line of its own
  kDropMidFrame,        // FIN halfway through a frame
  kResetMidFrame,       // RST halfway through a frame
  kUnmasked,            // protocol error: close 1002 "bad MASK"
  kBadOpcode,           // protocol error: close 1002 "bad opcode N"
  kOversized,           // one frame past the message bound: close 1009
  kOversizedFragments,  // fragments that together pass it: close 1009
  kLengthOverflow,      // 64-bit length with its top bit: closed, no close frame
  kCount
};

constexpr int kEndingCount = static_cast<int>(Ending::kCount);
constexpr int kChurnMessages = 4;  // per client, to its partner
constexpr size_t kMessageBound = 1 << 20;

struct ChurnTally {
  std::atomic<long> connected{0};
  std::atomic<long> sent{0};
  std::atomic<long> received{0};
  std::atomic<long> faults{0};
  std::atomic<long> half_handshakes{0};
  std::mutex mutex;
  std::vector<std::string> problems;
  void problem(std::string text) {
    std::lock_guard lock(mutex);
    if (problems.size() < 20) problems.push_back(std::move(text));
  }
};

// Expects a close frame with `code` (and `reason` unless null), then the
// end of the stream. Data frames before it (a partner's parting messages)
// are skipped.
void expect_close(WsClient& client, int code, const char* reason, const std::string& name,
                  ChurnTally& tally) {
  auto frame = client.read_frame(10s);
  for (int skipped = 0; frame && frame->opcode == 1 && skipped < kChurnMessages; ++skipped) {
    frame = client.read_frame(10s);
  }
  if (!frame || frame->opcode != 8 || frame->close_code() != code ||
      (reason && frame->close_reason() != reason)) {
    tally.problem(name + ": expected close " + std::to_string(code) + ", got " +
                  (frame ? "opcode " + std::to_string(frame->opcode) + " code " +
                               std::to_string(frame->close_code()) + " " + frame->close_reason()
                         : std::string("nothing")));
    return;
  }
  if (!client.raw().wait_closed(10s)) tally.problem(name + ": not closed after close frame");
}

void end_client(WsClient& client, Ending ending, int index, const std::string& name,
                ChurnTally& tally) {
  const std::string half = client_frame(1, incoming("never finished", "nobody"));
  switch (ending) {
    case Ending::kClose1000:
      client.send_close(1000, "bye");
      expect_close(client, 1000, "", name, tally);
      return;
    case Ending::kClose1001:
      client.send_close(1001);
      expect_close(client, 1001, "", name, tally);
      return;
    case Ending::kDropMidFrame:
      client.raw().send(std::string_view(half).substr(0, half.size() / 2));
      client.raw().close();
      break;
    case Ending::kResetMidFrame:
      client.raw().send(std::string_view(half).substr(0, half.size() / 2));
      reset_connection(client.raw());
      break;
    case Ending::kUnmasked:
      client.send_frame(1, "{}", true, false);
      expect_close(client, 1002, "bad MASK", name, tally);
      break;
    case Ending::kBadOpcode: {
      static constexpr int kReserved[] = {3, 4, 5, 6, 7, 11, 12, 13, 14, 15};
      int opcode = kReserved[index % 10];
      client.send_frame(opcode, "");
      std::string reason = "bad opcode " + std::to_string(opcode);
      expect_close(client, 1002, reason.c_str(), name, tally);
      break;
    }
    case Ending::kOversized: {
      // Built once: the frames are large. The server may close before it has
      // read all of one, so a send may fail.
      static const std::string kFrame = client_frame(1, std::string(kMessageBound + 1, 'x'));
      client.raw().send(kFrame);
      expect_close(client, 1009, nullptr, name, tally);
      break;
    }
    case Ending::kOversizedFragments: {
      static const std::string kPart(kMessageBound / 3 + 1, 'y');
      static const std::string kFrames = client_frame(1, kPart, false) +
                                         client_frame(0, kPart, false) +
                                         client_frame(0, kPart, false) + client_frame(0, kPart);
      client.raw().send(kFrames);
      expect_close(client, 1009, nullptr, name, tally);
      break;
    }
    case Ending::kLengthOverflow: {
      std::string header = "\x81\xff\x80";
      header.append(7, '\0');
      header.append("\x37\xfa\x21\x3d");
      client.raw().send(header);
      auto frame = client.read_frame(10s);
      for (int skipped = 0; frame && frame->opcode == 1 && skipped < kChurnMessages; ++skipped) {
        frame = client.read_frame(10s);
      }
      if (frame) {
        tally.problem(name + ": a frame after the length overflow, opcode " +
                      std::to_string(frame->opcode));
      } else if (!client.raw().wait_closed(10s)) {
        tally.problem(name + ": not closed after the length overflow");
      }
      break;
    }
    case Ending::kCount:
      return;
  }
  ++tally.faults;
}

// One wave: `clients` clients on `threads` threads connect, each sends
// kChurnMessages to its partner (index ^ 1, on the same thread) and reads
// its partner's, then sends it as many parting messages that nobody checks
// and leaves in the way its index picks. A few more connections give up
// halfway through their handshake request.
void run_wave(const ServerProcess& server, int wave, int clients, int threads, ChurnTally& tally) {
  const int port = server.port();
  const size_t out_from = server.out().size();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<int> mine;
      for (int i = 2 * t; i < clients; i += 2 * threads) {
        mine.push_back(i);
        if (i + 1 < clients) mine.push_back(i + 1);
      }
      auto name_of = [&](int i) { return "w" + std::to_string(wave) + "-" + std::to_string(i); };
      std::map<int, std::unique_ptr<WsClient>> open;
      for (int i : mine) {
        auto client = std::make_unique<WsClient>(port, name_of(i));
        if (!client->ok()) {
          tally.problem(name_of(i) + ": handshake failed");
          continue;
        }
        ++tally.connected;
        open.emplace(i, std::move(client));
      }
      {
        // Dropped halfway through the request head: no handler runs.
        RawClient quitter(port);
        quitter.send("GET /usr/half" + std::to_string(t) + " HTTP/1.1\r\nHost: x\r\nUpgr");
        ++tally.half_handshakes;
      }
      // The 101 reply comes before the registration: wait for the partners'
      // lines, or the first messages could find nobody.
      for (auto& [i, client] : open) {
        if (!server.wait_for_out("New Connection: " + name_of(i) + " | ", 10s, out_from))
          tally.problem(name_of(i) + ": not registered");
      }
      for (auto& [i, client] : open) {
        std::string burst;
        for (int k = 0; k < kChurnMessages; ++k) {
          burst += client_frame(
              1, incoming(std::to_string(i) + ":" + std::to_string(k), name_of(i ^ 1)));
        }
        if (open.count(i ^ 1) && client->raw().send(burst)) tally.sent += kChurnMessages;
      }
      for (auto& [i, client] : open) {
        if (!open.count(i ^ 1)) continue;
        for (int k = 0; k < kChurnMessages; ++k) {
          auto text = client->read_text(10s);
          std::string expected =
              outgoing(std::to_string(i ^ 1) + ":" + std::to_string(k), name_of(i ^ 1), name_of(i));
          if (!text || *text != expected) {
            tally.problem(name_of(i) + ": expected " + expected + ", got " +
                          text.value_or("nothing"));
            break;
          }
          ++tally.received;
        }
      }
      // Each client sends its partner a few parting messages and leaves at
      // once: the server writes to connections whose sessions are ending.
      for (auto& [i, client] : open) {
        std::string parting;
        for (int k = 0; k < kChurnMessages; ++k)
          parting += client_frame(1, incoming("bye", name_of(i ^ 1)));
        client->raw().send(parting);
        end_client(*client, static_cast<Ending>(i % kEndingCount), i + wave, name_of(i), tally);
      }
    });
  }
  for (auto& w : workers) w.join();
}

TEST(SoakChurn, WavesOfClientsLeaveNothingBehind) {
  long fd_limit = raise_open_file_limit();
  auto server = ServerProcess::start({.env = {kLargeBlocksToTheSystem}});
  ASSERT_TRUE(server->running());
  const int scale = soak_scale();
  // Hundreds of clients per wave, and far fewer descriptors than the limit
  // (each client is a socket here and one in the server).
  const int clients = static_cast<int>(std::min<long>(320, (fd_limit - 64) / 2));
  const int threads = 8;
  const int waves = 8 * scale;
  // Each partner pair must land in one wave: the wave size stays even.
  ASSERT_GE(clients, 16);
  const int per_wave = clients & ~1;

  const int fds_at_start = server->settled_fds();
  ChurnTally tally;
  long registered = 0;
  auto finish_wave = [&](int wave) {
    run_wave(*server, wave, per_wave, threads, tally);
    registered = tally.connected.load();
    EXPECT_TRUE(server->wait_for_count("Disconnected ", static_cast<size_t>(registered), 20s))
        << "wave " << wave;
    EXPECT_TRUE(server->wait_for_fds(fds_at_start, 10s))
        << "wave " << wave << ": " << server->open_fds() << " descriptors, " << fds_at_start
        << " at start";
  };

  // Warm-up: the allocator's caches and the loops' buffers reach their
  // working size in the first wave; memory is measured from there.
  finish_wave(0);
  const long rss_baseline = server->rss_kb();
  auto started = Clock::now();
  for (int wave = 1; wave <= waves && !::testing::Test::HasFailure(); ++wave) finish_wave(wave);
  auto seconds = std::chrono::duration<double>(Clock::now() - started).count();

  EXPECT_EQ(count_body(server->port()), "{\"no\":0}\n");
  auto names = lines_per_name(server->out());
  long unpaired = 0;
  for (auto& [name, counts] : names) {
    if (counts.first != 1 || counts.second != 1) {
      if (++unpaired <= 5)
        ADD_FAILURE() << name << ": " << counts.first << " registrations, " << counts.second
                      << " removals";
    }
  }
  EXPECT_EQ(static_cast<long>(names.size()), registered);
  EXPECT_EQ(server->out().find("Upgrade Error"), std::string::npos);
  const int fds_end = server->settled_fds();
  const long rss_end = server->rss_kb();

  Figures f;
  f.add("waves", waves + 1);
  f.add("clients", registered);
  f.add("half_handshakes", tally.half_handshakes);
  f.add("messages", tally.sent);
  f.add("faults", tally.faults);
  f.add("lost", tally.sent - tally.received);
  // Parting messages that met a recipient on its way out.
  f.add("send_failed_lines", occurrences(server->out(), "SEND MESSAGE FAILED"));
  f.add("doesnt_exist_lines", occurrences(server->out(), "doesnt exist :  "));
  f.add("fds_before", fds_at_start);
  f.add("fds_after", fds_end);
  f.add("rss_kb_before", rss_baseline);
  f.add("rss_kb_after", rss_end);
  f.add("ms", static_cast<long long>(seconds * 1000));

  for (auto& p : tally.problems) ADD_FAILURE() << p;
  EXPECT_EQ(tally.sent, tally.received);
  EXPECT_EQ(fds_end, fds_at_start);
  // Large blocks (the 1 MiB message buffers of the oversized clients among
  // them) go back to the system when freed (kLargeBlocksToTheSystem); the
  // small ones stay in the per-thread arenas for reuse, which the warm-up
  // wave has filled to their working size. Later waves then move well under
  // 1 MiB in and out (measured at scales 1, 10 and 50), so 8 MiB is a wide
  // margin: a leak of ~3 KiB per client passes it at scale 1 (2,560
  // clients), of ~64 bytes at scale 50 (128,000), and a leaked message
  // buffer at once. A leaked connection shows in the descriptor count at
  // any scale. Under a sanitizer the quarantine (256 MiB by default) holds
  // every freed block for a while, so only a gross leak is caught there.
  const long margin_kb = server->sanitized() ? 512 * 1024 : 8 * 1024;
  EXPECT_LT(rss_end - rss_baseline, margin_kb)
      << "rss " << rss_baseline << " kB after the warm-up, " << rss_end << " kB at the end";
}

}  // namespace
}  // namespace chat_relay::testing
