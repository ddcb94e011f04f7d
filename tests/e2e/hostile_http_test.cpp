// Hostile HTTP clients against the real binary: request heads at and past
// the size limit, heads that never end or arrive a byte at a time, request
// smuggling and bodies nobody reads. Each gets its reply or a close, the
// server's memory stays bounded, and other clients are served all the while.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/hostile.hpp"

namespace chat_relay::testing {
namespace {

constexpr std::string_view kExact431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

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

}  // namespace
}  // namespace chat_relay::testing
