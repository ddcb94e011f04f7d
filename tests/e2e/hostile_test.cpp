// Hostile input against the real binary: request heads at and past the
// size limit, heads that never end or arrive a byte at a time, request
// smuggling, bodies nobody reads, and paths that try to leave the web
// directory. Each gets its reply or a close, the server's memory stays
// bounded, and other clients are served all the while.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeadLimit = 1048576 + 4096;
constexpr std::string_view kExact431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void set_send_timeout(RawClient& raw, std::chrono::seconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A GET of /count whose head is exactly `size` bytes, padded by one header.
std::string head_of_size(size_t size) {
  std::string start = "GET /count HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// Sends `prefix`, then `filler` over and over until `total` bytes have gone
// or the server stops taking them. Runs on its own thread.
class Streamer {
 public:
  Streamer(RawClient& client, std::string prefix, std::string filler, size_t total)
      : thread_([this, &client, prefix = std::move(prefix), filler = std::move(filler), total] {
          set_send_timeout(client, 10s);
          if (!client.send(prefix)) return;
          sent_ += prefix.size();
          while (sent_ < total && client.send(filler)) sent_ += filler.size();
        }) {}
  ~Streamer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  size_t sent() const { return sent_; }

 private:
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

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
  void run() {
    while (!stop_) {
      auto started = Clock::now();
      auto r = http_get(server_.port(), "/count");
      long ms = elapsed_ms(started);
      ++probes_;
      if (!r || r->status != 200 || r->body.rfind("{\"no\":", 0) != 0) ++failures_;
      slowest_ms_ = std::max<long>(slowest_ms_, ms);
      std::this_thread::sleep_for(20ms);
    }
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

// Replies and closes: what one hostile connection saw.
struct Outcome {
  std::optional<HttpResponse> response;
  bool closed = false;
};

Outcome read_outcome(RawClient& client, std::chrono::milliseconds timeout = 10s) {
  Outcome o;
  o.response = read_response(client, false, timeout);
  o.closed = client.wait_closed(timeout);
  return o;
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

TEST_F(HostileHttp, HeadsAtTheLimitAreServedAndOneByteMoreIsNot) {
  // Exactly the limit: served, and the connection serves the next request.
  RawClient kept(port());
  ASSERT_TRUE(kept.send(head_of_size(kHeadLimit)));
  auto r = read_response(kept);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"no\":0}\n");
  ASSERT_TRUE(kept.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = read_response(kept);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // One byte more, even with its end in sight: the exact 431.
  RawClient over(port());
  ASSERT_TRUE(over.send(head_of_size(kHeadLimit + 1)));
  std::string reply;
  while (auto chunk = over.read_some()) reply += *chunk;
  EXPECT_EQ(reply, kExact431);
}

TEST_F(HostileHttp, ManyBigHeadsAtOnceCostAboutOneHeadEach) {
  // All at once: eight connections send a head of exactly the limit, eight
  // send all of one but its final CRLF and wait, eight push 16 MiB of a
  // head that never ends. The server must stop reading the last ones at
  // the limit (reading on would cost 128 MiB) and serve others meanwhile.
  constexpr int kEach = 8;
  constexpr size_t kPushed = 16 << 20;
  std::vector<std::unique_ptr<RawClient>> served, held, endless;
  std::vector<std::unique_ptr<Streamer>> streams;
  const std::string unfinished = head_of_size(kHeadLimit).substr(0, kHeadLimit - 2);
  for (int i = 0; i < kEach; ++i) {
    served.push_back(std::make_unique<RawClient>(port()));
    held.push_back(std::make_unique<RawClient>(port()));
    endless.push_back(std::make_unique<RawClient>(port()));
    streams.push_back(std::make_unique<Streamer>(*served.back(), head_of_size(kHeadLimit), "", 0));
    streams.push_back(std::make_unique<Streamer>(*held.back(), unfinished, "", 0));
    streams.push_back(std::make_unique<Streamer>(
        *endless.back(), "GET / HTTP/1.1\r\nHost: x\r\nX-Endless: ", std::string(65536, 'e'),
        kPushed));
  }
  for (int i = 0; i < kEach; ++i) {
    auto r = read_response(*served[i]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    auto o = read_outcome(*endless[i]);
    if (o.response) {
      EXPECT_EQ(o.response->status, 431);
    }
    EXPECT_TRUE(o.closed) << i;
  }
  streams.clear();
  // The held heads wait for their end, and block nobody.
  for (auto& h : held) EXPECT_FALSE(h->read_some(10ms)) << "answered before its end";
  auto during = http_get(port(), "/count");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  held[0]->send("\r\n");
  auto r = read_response(*held[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(max_rss_kb() - rss_before_, head_bound_kb(3 * kEach));
}

TEST_F(HostileHttp, ManyTinyHeadersWithinTheLimit) {
  struct Case {
    std::string start;   // request line and leading headers
    std::string filler;  // repeated while the head stays within the limit
    std::string end;
    int status;
  };
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::vector<Case> cases = {
      {"GET /count HTTP/1.1\r\nHost: x\r\n", "x:y\r\n", "\r\n", 200},
      // The upgrade checks scan every line of a header: the token that
      // matters comes after tens of thousands that do not.
      {"GET /usr/many HTTP/1.1\r\nHost: x\r\n", "Upgrade: a\r\n", upgrade, 101},
  };
  for (auto& c : cases) {
    size_t room = kHeadLimit - c.start.size() - c.end.size();
    size_t lines = room / c.filler.size();
    std::string head = c.start;
    for (size_t i = 0; i < lines; ++i) head += c.filler;
    head += c.end;
    RawClient client(port());
    auto started = Clock::now();
    ASSERT_TRUE(client.send(head));
    auto r = read_response(client, c.status == 101, 20s);
    long ms = elapsed_ms(started);
    std::printf("[ figures  ] headers=%zu status=%d ms=%ld\n", lines, r ? r->status : 0, ms);
    ASSERT_TRUE(r) << c.filler;
    EXPECT_EQ(r->status, c.status) << c.filler;
    // Quadratic work over the header lines would take minutes.
    EXPECT_LT(ms, server_->sanitized() ? 15000 : 3000) << c.filler;
  }
  EXPECT_TRUE(server_->wait_for_out("New Connection: many | Total: 1\n"));
  EXPECT_LT(max_rss_kb() - rss_before_, head_bound_kb(2));
}

TEST_F(HostileHttp, HeadsThatNeverEndAreCutOffAtTheLimit) {
  struct Case {
    std::string name;
    std::string prefix;
    std::string filler;
  };
  std::vector<Case> cases = {
      {"request line without end", "GET /", std::string(65536, 'a')},
      {"bare LF header lines", "GET / HTTP/1.1\nHost: x\n",
       [] {
         std::string s;
         while (s.size() < 65536) s += "a:b\n";
         return s;
       }()},
      {"bare CR line ends", "GET / HTTP/1.1\r\nHost: x\r\nA: b", std::string(65536, '\r')},
      {"empty header names", "GET / HTTP/1.1\r\nHost: x\r\n",
       [] {
         std::string s;
         while (s.size() < 65536) s += ":\r\n";
         return s;
       }()},
  };
  constexpr size_t kPushed = 16 << 20;
  const auto all = rounds_of(cases);
  for (size_t n = 0; n < all.size(); ++n) {
    const Case& c = all[n];
    RawClient client(port());
    auto started = Clock::now();
    Outcome o;
    {
      Streamer stream(client, c.prefix, c.filler, kPushed);
      o = read_outcome(client);
    }
    if (n < cases.size()) {  // the first round's figures
      std::printf("[ figures  ] case=\"%s\" status=%d closed=%d ms=%ld\n", c.name.c_str(),
                  o.response ? o.response->status : 0, o.closed, elapsed_ms(started));
    }
    if (o.response) {
      EXPECT_TRUE(o.response->status == 431 || o.response->status == 400) << c.name;
    }
    EXPECT_TRUE(o.closed) << c.name;
  }
  EXPECT_LT(max_rss_kb() - rss_before_, head_bound_kb(1));
}

TEST_F(HostileHttp, HeadsDrippedAByteAtATimeAreAnswered) {
  auto drip = [](RawClient& client, std::string_view bytes) {
    for (char c : bytes) {
      if (!client.send(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  // An HTTP request and a WebSocket handshake and frame, side by side.
  std::thread http([&] {
    RawClient client(port());
    ASSERT_TRUE(drip(client, "GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = read_response(client);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  });
  RawClient ws(port());
  ASSERT_TRUE(drip(ws,
                   "GET /usr/drip HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto r = read_response(ws, true);
  http.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 101);
  ASSERT_TRUE(server_->wait_for_out("New Connection: drip | Total: 1\n"));
  ASSERT_TRUE(drip(ws, client_frame(1, R"({"to":"drip","message":"slow"})")));
  auto reply = ws.read_until("slow\",\"from\":\"drip\",\"to\":\"drip\"}");
  EXPECT_TRUE(reply);
}

TEST_F(HostileHttp, SmugglingAttemptsAreRefusedAndTheRestIsNotServed) {
  // Each request carries a second one that would only be answered if the
  // server took its body for a boundary. Exactly one reply, then the close.
  const std::string smuggled = "GET /count HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  std::vector<Case> cases = {
      {"length and chunked",
       "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"chunked and length",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"two lengths",
       "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 33\r\n\r\n", 400},
      {"two lengths in one field",
       "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 33\r\n\r\n", 400},
      {"signed length", "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", 400},
      {"space before the colon",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
       501},
  };
  for (auto& c : rounds_of(cases)) {
    RawClient client(port());
    ASSERT_TRUE(client.send(c.head + smuggled));
    auto r = read_response(client);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.wait_closed()) << c.name;
    EXPECT_EQ(client.read_some(100ms), std::nullopt) << c.name << ": a second reply";
  }
}

// The handler answers before the body is drained; a chunk-size line that is
// not a chunk size must then end the connection, never re-sync on the bytes
// hidden behind it.
void expect_chunk_line_ends_the_connection(int port, const std::string& chunk) {
  const std::string hidden = "GET /usr HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          chunk + "\r\nhello\r\n0\r\n\r\n" + hidden));
  auto r = read_response(client);
  ASSERT_TRUE(r) << chunk;
  EXPECT_EQ(r->status, 200) << chunk;
  EXPECT_TRUE(client.wait_closed(2s)) << chunk;
  EXPECT_EQ(client.read_some(100ms), std::nullopt) << chunk << ": the hidden request was served";
}

TEST_F(HostileHttp, BrokenChunkedBodiesEndTheConnection) {
  // 17 hex digits overflow 64 bits and would wrap to 5.
  const std::vector<std::string> chunks = {"10000000000000005", "-5", "0x5", "+5"};
  for (auto& chunk : rounds_of(chunks)) expect_chunk_line_ends_the_connection(port(), chunk);
}

// "5 5" or "5 x" must not pass for a chunk of 5 bytes: after a chunk size
// only whitespace followed by ";" and an extension may come, or a front end
// that reads such a line differently would disagree with this server about
// where the next request starts, and a hidden request would be served.
TEST_F(HostileHttp, ChunkSizeWithTrailingGarbageEndsTheConnection) {
  for (std::string chunk : {"5 5", "5 x", "5\tx"})
    expect_chunk_line_ends_the_connection(port(), chunk);
}

TEST_F(HostileHttp, PipelinedRequestsOfAClientThatDoesNotReadAreHeldBack) {
  // A client that sends request after request and reads no reply: once the
  // socket buffers are full the server must stop reading its requests, not
  // queue replies without end (26 MB of them here, far more than the
  // kernel's buffers hold). Every reply arrives once it reads.
  constexpr long kRequests = 200000;
  const std::string one = "GET /count HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient client(port());
  std::atomic<long> sent{0};
  std::thread sender([&] {
    set_send_timeout(client, 10s);
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += one;
    while (sent < kRequests && client.send(batch)) sent += 1000;
  });
  std::this_thread::sleep_for(500ms);
  long sent_while_not_reading = sent;
  long peak_kb = max_rss_kb();
  const std::string reply_end = "\r\n\r\n{\"no\":0}\n";
  long replies = 0;
  std::string carry;
  auto deadline = Clock::now() + 30s;
  while (replies < kRequests && Clock::now() < deadline) {
    auto chunk = client.read_some(5s);
    if (!chunk) break;
    carry += *chunk;
    size_t at = 0, next;
    while ((next = carry.find(reply_end, at)) != std::string::npos) {
      ++replies;
      at = next + reply_end.size();
    }
    carry.erase(0, at);
  }
  sender.join();
  std::printf("[ figures  ] requests=%ld sent_while_not_reading=%ld replies=%ld\n", kRequests,
              sent_while_not_reading, replies);
  EXPECT_EQ(replies, kRequests);
  EXPECT_LT(peak_kb - rss_before_, head_bound_kb(1));
}

TEST_F(HostileHttp, GiantBodiesNobodyReadsAreNotDrained) {
  // Gigabytes declared, megabytes sent: the reply comes, then the close,
  // long before the body could have been read.
  struct Case {
    std::string name;
    std::string head;
  };
  std::vector<Case> cases = {
      {"length", "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000000\r\n\r\n"},
      {"chunked",
       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffff\r\n"},
      {"failure reply of the upgrade",
       "POST /usr/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000000\r\n\r\n"},
  };
  constexpr size_t kPushed = 64 << 20;
  const auto all = rounds_of(cases);
  for (size_t n = 0; n < all.size(); ++n) {
    const Case& c = all[n];
    RawClient client(port());
    auto started = Clock::now();
    Outcome o;
    size_t sent = 0;
    {
      // Sending fails soon after the server has closed.
      Streamer stream(client, c.head, std::string(65536, 'b'), kPushed);
      o = read_outcome(client);
      stream.join();
      sent = stream.sent();
    }
    if (n < cases.size()) {  // the first round's figures
      std::printf("[ figures  ] case=\"%s\" status=%d closed=%d body_bytes_taken=%zu ms=%ld\n",
                  c.name.c_str(), o.response ? o.response->status : 0, o.closed, sent,
                  elapsed_ms(started));
    }
    if (o.response) {
      EXPECT_TRUE(o.response->status == 200 || o.response->status == 400) << c.name;
    }
    EXPECT_TRUE(o.closed) << c.name;
  }
  EXPECT_LT(max_rss_kb() - rss_before_, head_bound_kb(1));
}

// ---------------------------------------------------------------------------
// Hostile WebSocket clients

using HostileWebSocket = HostileHttp;

TEST_F(HostileWebSocket, PingFloodOfAClientThatReadsNoPongs) {
  // Every ping asks for a pong; a client that never reads them must not
  // make the server queue pongs without end. Once it reads again, its
  // session works as before.
  WsClient pinger(port(), "pinger");
  ASSERT_TRUE(pinger.ok());
  ASSERT_TRUE(server_->wait_for_out("New Connection: pinger | Total: 1\n"));
  constexpr long kPings = 200000;  // 26 MB of pings, 25 MB of pongs
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += client_frame(9, std::string(125, 'p'));
  std::atomic<long> sent{0};
  std::thread flood([&] {
    set_send_timeout(pinger.raw(), 10s);
    while (sent < kPings && pinger.raw().send(batch)) sent += 1000;
  });
  std::this_thread::sleep_for(1s);
  const long sent_while_not_reading = sent;
  const long peak_kb = max_rss_kb();
  auto during = http_get(port(), "/count");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->body, "{\"no\":1}\n");
  // Read again: pongs (as many as were sent), then the session relays.
  long pongs = 0;
  std::optional<WsFrame> after;
  std::thread reader([&] {
    while ((after = pinger.read_frame(5s)) && after->opcode == 10) ++pongs;
  });
  flood.join();
  pinger.send_text(R"({"to":"pinger","message":"after the flood"})");
  reader.join();
  std::printf("[ figures  ] pings=%ld sent_while_not_reading=%ld pongs=%ld\n", sent.load(),
              sent_while_not_reading, pongs);
  EXPECT_EQ(sent.load(), kPings);
  // Nobody else writes to the connection, so no pong has a reason to be
  // dropped.
  EXPECT_EQ(pongs, kPings);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload,
            R"({"msg_type":"","message":"after the flood","from":"pinger","to":"pinger"})");
  EXPECT_LT(peak_kb - rss_before_, head_bound_kb(1));
  EXPECT_EQ(server_->out().find("Disconnected pinger"), std::string::npos);
}

TEST_F(HostileWebSocket, EndlessEmptyFragmentsCostNoMemory) {
  // A message that never grows and never ends: half a million empty
  // continuation frames. Memory stays flat, and the message is delivered
  // once its last fragment comes.
  WsClient client(port(), "frag");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(server_->wait_for_out("New Connection: frag | Total: 1\n"));
  const std::string empty = client_frame(0, "", false);
  std::string batch;
  for (int i = 0; i < 10000; ++i) batch += empty;
  ASSERT_TRUE(client.send_frame(1, R"({"to":"frag",)", false));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.raw().send(batch));
  ASSERT_TRUE(client.send_frame(0, R"("message":"at last"})", true));
  EXPECT_EQ(client.read_text(20s),
            R"({"msg_type":"","message":"at last","from":"frag","to":"frag"})");
  EXPECT_LT(max_rss_kb() - rss_before_, head_bound_kb(1));
}

// ---------------------------------------------------------------------------
// Path attacks on the file routes

class HostilePaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = ServerProcess::start().release();
    const std::string dir = server_->dir();
    const std::string page = dir + "/page";
    fs::create_directories(page + "/sub");
    fs::create_directories(dir + "/outside");
    write(page + "/index.html", "<p>home</p>\n");
    write(page + "/pub.txt", "public");
    write(page + "/sub/inner.txt", "inner");
    write(dir + "/secret.txt", "TOP SECRET");
    write(dir + "/outside/secret2.txt", "TOP SECRET 2");
    // Links placed inside the web directory are served wherever they point.
    fs::create_symlink("../secret.txt", page + "/link-file");
    fs::create_symlink(fs::absolute(dir + "/secret.txt"), page + "/link-abs");
    fs::create_directory_symlink("../outside", page + "/link-dir");
    fs::create_symlink("loop2", page + "/loop1");
    fs::create_symlink("loop1", page + "/loop2");
    fs::create_symlink("self", page + "/self");
    fs::create_symlink("../nowhere", page + "/dangling");
    fds_before_ = server_->settled_fds();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(server_->running());
    // Every failed open closed what it had opened.
    EXPECT_TRUE(server_->wait_for_fds(fds_before_))
        << server_->open_fds() << " descriptors, " << fds_before_ << " before";
    std::printf("[ figures  ] fds_before=%d fds_after=%d\n", fds_before_, server_->open_fds());
    delete server_;
  }
  static void write(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::optional<HttpResponse> request(std::string_view target) {
    return http_exchange(server_->port(), "GET " + std::string(target) +
                                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  static ServerProcess* server_;
  static int fds_before_;
};
ServerProcess* HostilePaths::server_ = nullptr;
int HostilePaths::fds_before_ = 0;

TEST_F(HostilePaths, NothingOutsideTheWebDirectoryIsServed) {
  struct Case {
    std::string target;
    std::vector<int> statuses;  // any of these
  };
  std::string absolute_secret = fs::absolute(server_->dir() + "/secret.txt").string();
  std::vector<Case> cases = {
      // Raw backslashes are no separators for the file routes; the home
      // page refuses a ".." between them.
      {"/static/..\\secret.txt", {404, 400}},
      {"/static/sub\\..\\..\\secret.txt", {404, 400}},
      {"/a\\..\\..\\secret.txt", {400}},
      {"/static/%2e%2e%5c%2e%2e%5csecret.txt", {404}},
      // Double escaping decodes once, to a name that does not exist.
      {"/static/%252e%252e%252fsecret.txt", {404}},
      {"/static/sub/%252e%252e/%252e%252e/secret.txt", {404}},
      {"/static/.%2e/secret.txt", {404}},
      {"/static/%2e./%2e%2e/secret.txt", {404}},
      // A "/static" segment with escaped slashes goes to the home page.
      {"/static%2f..%2fsecret.txt", {400}},
      // NUL bytes never reach the file system.
      {"/static/secret.txt%00", {500}},
      {"/static/pub.txt%00.html", {500}},
      {"/static/sub%00/inner.txt", {500}},
      // Overlong UTF-8 forms of "." and "/" are just bytes of a name.
      {"/static/%c0%ae%c0%ae/secret.txt", {404}},
      {"/static/..%c0%afsecret.txt", {404}},
      {"/static/%c0%ae%c0%ae%c0%afsecret.txt", {404}},
      {"/static/%e0%80%ae%e0%80%ae/secret.txt", {404}},
      // Absolute paths stay below the root.
      {"/static/%2f" + absolute_secret.substr(1), {404}},
      {"/static/" + absolute_secret, {301}},
      {"/static/%2fetc%2fpasswd", {404}},
      {"http://x/static/%2e%2e/secret.txt", {400, 404}},
      {"../secret.txt", {400, 301}},
      // ".." after a link to a directory outside is taken off by name; the
      // file system never resolves it from the link's target.
      {"/static/link-dir/%2e%2e/secret.txt", {404}},
      {"/static/link-dir/..%2f..%2fsecret.txt", {404}},
      // Loops and dangling links fail like missing files, promptly.
      {"/static/loop1", {404, 500}},
      {"/static/self", {404, 500}},
      {"/static/loop1/x", {404, 500}},
      {"/static/dangling", {404}},
  };
  for (auto& c : cases) {
    auto r = request(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r->status), c.statuses.end())
        << c.target << ": " << r->status << " " << r->body;
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << c.target;
    if (r->status == 500 && c.statuses == std::vector<int>{500}) {
      EXPECT_EQ(r->body, "500 Internal Server Error\n") << c.target;
    }
  }
}

TEST_F(HostilePaths, HugePathsAreCleanedPromptly) {
  // Paths of hundreds of thousands of segments, within the head limit:
  // cleaning them must take linear time and still never climb out.
  auto repeat = [](std::string_view piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
  };
  struct Case {
    std::string target;
    std::vector<int> statuses;
    std::string body;  // when not empty
  };
  std::vector<Case> cases = {
      {"/static/" + repeat("%2e%2e/", 140000) + "secret.txt", {404}, ""},
      {"/static/" + repeat("a/%2e%2e/", 100000) + "pub.txt", {200}, "public"},
      {"/static/" + repeat("a/", 400000) + "pub.txt", {404, 500}, ""},
      {"/" + repeat("a\\..\\", 150000) + "secret.txt", {400}, "invalid URL path\n"},
      {"/static/" + std::string(8000, 'n'), {404, 500}, ""},
  };
  for (auto& c : cases) {
    auto started = Clock::now();
    auto r = request(c.target);
    long ms = elapsed_ms(started);
    ASSERT_TRUE(r) << c.target.substr(0, 40);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r->status), c.statuses.end())
        << c.target.substr(0, 40) << ": " << r->status;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos);
    EXPECT_LT(ms, server_->sanitized() ? 15000 : 3000) << c.target.substr(0, 40);
  }
}

TEST_F(HostilePaths, LinksPlacedInsideAreServedWhereverTheyPoint) {
  struct Case {
    std::string target;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/static/link-file", "TOP SECRET"},
      {"/static/link-abs", "TOP SECRET"},
      {"/static/link-dir/secret2.txt", "TOP SECRET 2"},
      {"/static/pub.txt", "public"},
  };
  for (auto& c : cases) {
    auto r = request(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  auto listing = request("/static/link-dir/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_NE(listing->body.find("<a href=\"secret2.txt\">"), std::string::npos);
}

}  // namespace
}  // namespace chat_relay::testing
