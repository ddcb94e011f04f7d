// Soak tests of the relay against the real binary: waves of clients that
// come and go (cleanly, by dropping the TCP stream, by breaking the
// protocol), sustained delivery between many clients, and recipients that
// stop reading. Sizes grow with CHAT_RELAY_SOAK_SCALE (scripts/soak.sh runs
// the long forms); at the default they finish in seconds.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The figures of one test: printed as one line and kept in the XML report.
class Figures {
 public:
  void add(const std::string& key, long long value) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    line_ << ' ' << key << '=' << value;
  }
  ~Figures() { std::printf("[ figures  ]%s\n", line_.str().c_str()); }

 private:
  std::ostringstream line_;
};

std::string outgoing(std::string_view message, std::string_view from, std::string_view to) {
  return R"({"msg_type":"t","message":")" + std::string(message) + R"(","from":")" +
         std::string(from) + R"(","to":")" + std::string(to) + "\"}";
}

std::string incoming(std::string_view message, std::string_view to) {
  return R"({"msg_type":"t","message":")" + std::string(message) + R"(","to":")" + std::string(to) +
         "\"}";
}

void set_send_timeout(RawClient& raw, std::chrono::seconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Closing with a zero linger time sends a reset instead of a FIN.
void reset_connection(RawClient& raw) {
  linger abort_on_close{1, 0};
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  raw.close();
}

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

std::optional<std::string> count_body(int port) {
  auto r = http_get(port, "/count");
  if (!r || r->status != 200) return std::nullopt;
  return r->body;
}

// ---------------------------------------------------------------------------
// Churn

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

// ---------------------------------------------------------------------------
// Delivery under load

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

// ---------------------------------------------------------------------------
// A recipient that stops reading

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
