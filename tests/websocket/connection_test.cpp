// The live connection over a real loopback TCP pair: the server side is a
// WebSocketConnection, the peer a plain socket the test reads and writes.
// Every case runs over each transport of the server's sockets.
#include "websocket/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "websocket/polled_transport.hpp"
#include "websocket/tcp_transport.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string masked(int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // tests keep payloads <= 125
  const char key[4] = {1, 2, 3, 4};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// Writes one text frame and gives its outcome, waiting when it has to.
asio::awaitable<WriteResult> write_whole(std::shared_ptr<WebSocketConnection> c,
                                         std::string payload,
                                         WebSocketConnection::Clock::duration limit) {
  WriteQueue::Write write = c->write_text(payload, WebSocketConnection::Clock::now() + limit);
  co_return write.done() ? write.result() : co_await write.finish();
}

enum class TransportKind { kTcp, kPolled };

// One event loop on its own thread, and a connected pair of sockets.
class ConnectionFixture : public ::testing::TestWithParam<TransportKind> {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(loop_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(acceptor.local_endpoint());
    tcp::socket server_side(loop_);
    acceptor.accept(server_side);
    // A small send buffer makes larger writes take the waiting path.
    int send_buffer = 16384;
    ::setsockopt(server_side.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer,
                 sizeof send_buffer);
    connection_ = GetParam() == TransportKind::kTcp
                      ? make_connection<TcpTransport>(std::move(server_side))
                      : make_connection<PolledTransport>(std::move(server_side));
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    auto drop = [this] { connection_.reset(); };
    asio::post(loop_, drop);
    guard_.reset();
    thread_.join();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(loop_, std::move(task), asio::use_future).get();
  }
  // A read's outcome, its payload copied: the connection's payload view is
  // valid only until the reader's next suspension, and the reading coroutine
  // ends before the result reaches the test.
  struct Read {
    WebSocketConnection::ReadResult::Kind kind;
    int close_code;
    std::string failure_text;
    std::string payload;
  };
  Read read() {
    auto c = connection_;
    auto task = [](std::shared_ptr<WebSocketConnection> c) -> asio::awaitable<Read> {
      auto r = co_await c->read_message();
      co_return Read{r.kind, r.close_code, std::move(r.failure_text), std::string(r.payload)};
    };
    return run(task(c));
  }
  std::string read_message_text() {
    Read r = read();
    return r.kind == WebSocketConnection::ReadResult::Kind::kMessage ? r.payload
                                                                     : "!" + r.failure_text;
  }
  WriteResult write(std::string payload, std::chrono::milliseconds limit = 10s) {
    return run(write_whole(connection_, std::move(payload), limit));
  }
  std::string peer_read(size_t n) {
    std::string data(n, '\0');
    asio::read(peer_, asio::buffer(data));
    return data;
  }
  void close_connection() {
    auto c = connection_;
    auto task = [](std::shared_ptr<WebSocketConnection> c) -> asio::awaitable<int> {
      c->close();
      co_return 0;
    };
    run(task(c));
  }

  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(loop_);
  tcp::socket peer_{loop_};
  std::shared_ptr<WebSocketConnection> connection_;
  std::thread thread_;
};

TEST_P(ConnectionFixture, ReadsMessagesSplitAnyhowAndAnswersPing) {
  std::string stream =
      masked(1, "one") + masked(9, "abc") + masked(2, "two", false) + masked(0, "+three");
  // Byte by byte: the reader must cope with every split.
  std::thread writer([&] {
    for (char c : stream) {
      asio::write(peer_, asio::buffer(&c, 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(read_message_text(), "one");
  EXPECT_EQ(read_message_text(), "two+three");
  writer.join();
  EXPECT_EQ(peer_read(5), std::string("\x8a\x03"
                                      "abc",
                                      5));
}

// A read that emptied the stream lets the next wait skip the read that
// would only say so, but never at the price of a wake-up: bytes that come
// after that read are found by the wait, or, when the loop has meanwhile
// taken the stream's readiness report with no wait armed (serving another
// connection), by a read before waiting.
TEST_P(ConnectionFixture, BytesAfterAReadThatEmptiedTheStreamAreNeverMissed) {
  const bool polled = GetParam() == TransportKind::kPolled;
  // A second connection of the same loop, whose wait makes the loop take a
  // batch of readiness reports.
  tcp::acceptor acceptor(loop_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket other_peer(loop_);
  other_peer.connect(acceptor.local_endpoint());
  tcp::socket other_side(loop_);
  acceptor.accept(other_side);
  auto other = polled ? make_connection<PolledTransport>(std::move(other_side))
                      : make_connection<TcpTransport>(std::move(other_side));
  auto send = [](tcp::socket& to, const std::string& text) {
    asio::write(to, asio::buffer(masked(1, text)));
    // Long enough for the bytes to be in the server's socket.
    std::this_thread::sleep_for(20ms);
  };
  auto task = [&](std::shared_ptr<WebSocketConnection> c) -> asio::awaitable<std::string> {
    std::string log;
    auto message = [&](std::shared_ptr<WebSocketConnection> from) -> asio::awaitable<void> {
      auto r = co_await from->read_message();
      log += std::string(r.payload) + ";";
    };
    send(peer_, "a");
    co_await message(c);
    // Nothing between the read and the wait: the wait reports the bytes.
    send(peer_, "b");
    bool at_hand = c->prefetch();
    log += at_hand ? "at hand;" : "waited;";
    if (!at_hand) {
      asio::steady_timer woken(co_await asio::this_coro::executor, 5s);
      auto ready = [&woken](const boost::system::error_code&) { woken.cancel(); };
      c->when_readable(ready);
      auto [ec] = co_await woken.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec != asio::error::operation_aborted) co_return log + "missed";
    }
    co_await message(c);
    // The loop serves the other connection between the read and the wait.
    send(peer_, "c");
    co_await message(c);
    send(peer_, "d");
    // The other connection's bytes come only once its read waits.
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      send(other_peer, "x");
    });
    co_await message(other);
    later.join();
    log += c->prefetch() ? "at hand;" : "lost;";
    co_await message(c);
    co_return log;
  };
  auto c = connection_;
  EXPECT_EQ(run(task(c)), polled ? "a;waited;b;c;x;at hand;d;" : "a;at hand;b;c;x;at hand;d;");
  auto drop = [&other] { other.reset(); };
  run([](auto drop) -> asio::awaitable<int> {
    drop();
    co_return 0;
  }(drop));
}

TEST_P(ConnectionFixture, CloseFrameIsAnsweredThenEveryWriteFailsWithCloseSent) {
  asio::write(peer_, asio::buffer(masked(8, std::string("\x03\xe8"
                                                        "bye",
                                                        5))));
  auto r = read();
  EXPECT_EQ(r.kind, WebSocketConnection::ReadResult::Kind::kCloseFailure);
  EXPECT_EQ(r.close_code, 1000);
  EXPECT_EQ(r.failure_text, "websocket: close 1000 (normal): bye");
  EXPECT_EQ(peer_read(4), std::string("\x88\x02\x03\xe8", 4));
  auto w = write("late");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.failure_text(), "websocket: close sent");
}

TEST_P(ConnectionFixture, EndOfStreamIsAbnormalClosure) {
  asio::write(peer_, asio::buffer(masked(1, "partial").substr(0, 5)));
  peer_.shutdown(tcp::socket::shutdown_send);
  auto r = read();
  EXPECT_EQ(r.kind, WebSocketConnection::ReadResult::Kind::kCloseFailure);
  EXPECT_EQ(r.close_code, 1006);
  EXPECT_EQ(r.failure_text, "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_P(ConnectionFixture, WritesUseTheShortestLengthForm) {
  for (size_t size : {125u, 200u, 70000u}) {
    std::string payload(size, 'y');
    std::string expected_header =
        size <= 125     ? std::string{char(0x81), char(size)}
        : size <= 65535 ? std::string{char(0x81), char(126), char(size >> 8), char(size & 0xff)}
                        : std::string{char(0x81),
                                      char(127),
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      char(size >> 16),
                                      char((size >> 8) & 0xff),
                                      char(size & 0xff)};
    std::thread reader([&] {
      EXPECT_EQ(peer_read(expected_header.size()), expected_header);
      EXPECT_EQ(peer_read(size), payload);
    });
    EXPECT_TRUE(write(payload).ok());
    reader.join();
  }
}

TEST_P(ConnectionFixture, AfterCloseReadsAndWritesFail) {
  close_connection();
  auto w = write("x");
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(w.failure_text().empty());
  auto r = read();
  EXPECT_NE(r.kind, WebSocketConnection::ReadResult::Kind::kMessage);
}

TEST_P(ConnectionFixture, SlowWriteTimesOutAndQueuedWritersFailAtOnce) {
  int small = 4096;
  ::setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The peer never reads: fill the path until a write has to wait.
  std::string chunk(60000, 'z');
  auto start = std::chrono::steady_clock::now();
  WriteResult first;
  for (int i = 0; i < 200; ++i) {
    first = write(chunk, 300ms);
    if (!first.ok()) break;
  }
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first.failure_text(), "websocket: write timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto later = std::chrono::steady_clock::now();
  auto second = write("after", 5s);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.failure_text(), "websocket: write timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - later, 1s);
  // The connection was dropped, so its own reader ends too.
  EXPECT_NE(read().kind, WebSocketConnection::ReadResult::Kind::kMessage);
}

// A writer's own frame is its whole job: frames that others queued behind it
// go out from the connection's loop, so a recipient that is slow to take
// them never holds up the writer that happened to be first.
TEST_P(ConnectionFixture, AWriterReturnsOnceItsOwnFrameIsOut) {
  int small = 65536;
  ::setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Far more than the socket buffers hold, so both writes have to wait.
  std::string first(2 * 1024 * 1024, 'a');
  std::string second(2 * 1024 * 1024, 'b');
  auto a = asio::co_spawn(loop_, write_whole(connection_, first, 10s), asio::use_future);
  std::this_thread::sleep_for(200ms);
  asio::io_context other;
  auto b = asio::co_spawn(other, write_whole(connection_, second, 10s), asio::use_future);
  std::jthread other_thread([&] { other.run(); });
  std::this_thread::sleep_for(200ms);  // b is queued behind a

  EXPECT_EQ(peer_read(10), std::string("\x81\x7f\0\0\0\0\0\x20\0\0", 10));
  EXPECT_EQ(peer_read(first.size()), first);
  // The peer takes nothing more for now: a must be done all the same.
  EXPECT_EQ(a.wait_for(3s), std::future_status::ready);
  EXPECT_NE(b.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(a.get().ok());

  EXPECT_EQ(peer_read(10), std::string("\x81\x7f\0\0\0\0\0\x20\0\0", 10));
  EXPECT_EQ(peer_read(second.size()), second);
  EXPECT_TRUE(b.get().ok());
}

// Writers of another loop that find the role taken collect their frames,
// and the loop sends them together once it has run what was ready. A frame
// its thread writes later joins them even if the role has been freed
// meanwhile: frames of one thread never overtake each other.
TEST_P(ConnectionFixture, FramesCollectedOnALoopGoOutInTheOrderWritten) {
  int small = 65536;
  ::setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string big(2 * 1024 * 1024, 'a');
  auto holder = asio::co_spawn(loop_, write_whole(connection_, big, 10s), asio::use_future);
  std::this_thread::sleep_for(100ms);  // the big frame holds the role

  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::jthread other_thread([&] { other.run(); });
  auto c = connection_;
  std::vector<WriteQueue::Write> writes;  // only touched on `other`
  auto on_other = [&](auto step) { return asio::co_spawn(other, step(), asio::use_future).get(); };
  auto write_on_other = [&](std::string payload) {
    return on_other([&]() -> asio::awaitable<bool> {
      writes.push_back(c->write_text(payload, WebSocketConnection::Clock::now() + 10s));
      co_return writes.back().done();
    });
  };
  EXPECT_FALSE(write_on_other("one"));
  EXPECT_FALSE(write_on_other("two"));
  EXPECT_EQ(peer_read(10), std::string("\x81\x7f\0\0\0\0\0\x20\0\0", 10));
  EXPECT_EQ(peer_read(big.size()), big);
  EXPECT_TRUE(holder.get().ok());
  // The role is free now, yet this frame must not go before the two.
  EXPECT_FALSE(write_on_other("three"));
  std::vector<std::string> outcomes = on_other([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    for (auto& w : writes) {
      WriteResult r = co_await w.finish();
      texts.push_back(r.ok() ? "ok" : r.failure_text());
    }
    co_return texts;
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(peer_read(15), std::string("\x81\x03one\x81\x03two\x81\x05three", 15));
  work.reset();
}

// A loop that writes to one connection again moments after its last send
// collects the frame, though the role is free, and sends what it collected
// in one write at the end of its turn; a write after a pause goes out at
// once, as does every write that does not ask for gathering.
TEST_P(ConnectionFixture, RepeatedWritesOfOneLoopAreGatheredAndLoneOnesSentAtOnce) {
  struct Outcome {
    bool first_done = false;
    bool repeat_collected = false;
    bool quick = false;  // the repeat came well within the gathering window
    bool repeat_ok = false;
    bool plain_done = false;
    bool after_pause_done = false;
  };
  auto attempt = [](std::shared_ptr<WebSocketConnection> c) -> asio::awaitable<Outcome> {
    Outcome o;
    auto deadline = WebSocketConnection::Clock::now() + 10s;
    auto start = std::chrono::steady_clock::now();
    WriteQueue::Write first = c->write_text("a", deadline, true);
    WriteQueue::Write repeat = c->write_text("b", deadline, true);
    o.quick = std::chrono::steady_clock::now() - start < kGatherWindow;
    o.first_done = first.done();
    o.repeat_collected = repeat.collected();
    // The frame goes on at the end of the turn even before anyone waits.
    if (repeat.collected()) repeat.hand_on(co_await asio::this_coro::executor);
    o.repeat_ok = (repeat.done() ? repeat.result() : co_await repeat.finish()).ok();
    o.plain_done = c->write_text("c", deadline).done();
    asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
    co_await pause.async_wait(asio::use_awaitable);
    o.after_pause_done = c->write_text("d", deadline, true).done();
    co_return o;
  };
  // Bounded: a slow run (a sanitizer's, a loaded machine's) may take longer
  // than the window between two calls; the gathering is then not seen.
  Outcome o;
  for (int i = 0; i < 50 && !o.quick; ++i) {
    o = run(attempt(connection_));
    EXPECT_TRUE(o.first_done);
    EXPECT_TRUE(o.repeat_ok);
    EXPECT_TRUE(o.plain_done);
    EXPECT_TRUE(o.after_pause_done);
    EXPECT_EQ(peer_read(12), std::string("\x81\x01"
                                         "a\x81\x01"
                                         "b\x81\x01"
                                         "c\x81\x01"
                                         "d",
                                         12));
  }
  if (!o.quick) GTEST_SKIP() << "no two writes came within the gathering window";
  EXPECT_TRUE(o.repeat_collected);
}

// Frames collected behind a write that the recipient never takes fail
// together at the earliest of their limits, not at the first writer's.
TEST_P(ConnectionFixture, CollectedFramesBehindAStuckWriteFailWithinTheirLimit) {
  int small = 4096;
  ::setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string big(4 * 1024 * 1024, 'a');
  auto holder = asio::co_spawn(loop_, write_whole(connection_, big, 10s), asio::use_future);
  std::this_thread::sleep_for(100ms);

  asio::io_context other;
  auto task = [](std::shared_ptr<WebSocketConnection> c) -> asio::awaitable<std::string> {
    auto deadline = WebSocketConnection::Clock::now() + 300ms;
    std::vector<WriteQueue::Write> writes;
    for (const char* payload : {"x", "y", "z"}) writes.push_back(c->write_text(payload, deadline));
    std::string texts;
    for (auto& w : writes) {
      WriteResult r = w.done() ? w.result() : co_await w.finish();
      texts += (r.ok() ? "ok" : r.failure_text()) + ";";
    }
    co_return texts;
  };
  auto start = std::chrono::steady_clock::now();
  auto outcome = asio::co_spawn(other, task(connection_), asio::use_future);
  std::jthread other_thread([&] { other.run(); });
  EXPECT_EQ(outcome.get(),
            "websocket: write timed out;websocket: write timed out;websocket: write timed out;");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close_connection();
  holder.wait();
}

// The write itself needs no coroutine: it is done on return when the stream
// takes the frame whole (or the side has failed); a frame taken in part
// keeps the role until finish(), so a second writer's frame queues behind it
// and goes out after it.
TEST_P(ConnectionFixture, AWriteIsDoneAtOnceOrFinishedLater) {
  auto c = connection_;
  struct Outcome {
    bool first_done = false;
    bool second_done = false;
    WriteResult first;
    WriteResult second;
  };
  auto attempt = [](std::shared_ptr<WebSocketConnection> c,
                    std::string payload) -> asio::awaitable<Outcome> {
    Outcome o;
    auto deadline = WebSocketConnection::Clock::now() + 10s;
    WriteQueue::Write first = c->write_text(payload, deadline);
    o.first_done = first.done();
    if (!first.done()) {
      WriteQueue::Write second = c->write_text("x", deadline);
      o.second_done = second.done();
      o.first = co_await first.finish();
      o.second = co_await second.finish();
    } else {
      o.first = first.result();
    }
    co_return o;
  };

  Outcome small = run(attempt(c, "hello"));
  EXPECT_TRUE(small.first_done);
  EXPECT_TRUE(small.first.ok());
  EXPECT_EQ(peer_read(7), std::string("\x81\x05hello", 7));

  // Larger than what the socket can hold at once (16 KiB send buffer).
  std::string big(4 * 1024 * 1024, 'b');
  auto pending = asio::co_spawn(loop_, attempt(c, big), asio::use_future);
  EXPECT_EQ(peer_read(10), std::string("\x81\x7f\0\0\0\0\0\x40\0\0", 10));
  EXPECT_EQ(peer_read(big.size()), big);
  EXPECT_EQ(peer_read(3), std::string("\x81\x01x", 3));
  Outcome partial = pending.get();
  EXPECT_FALSE(partial.first_done);
  EXPECT_FALSE(partial.second_done);
  EXPECT_TRUE(partial.first.ok());
  EXPECT_TRUE(partial.second.ok());

  close_connection();
  Outcome closed = run(attempt(c, "late"));
  EXPECT_TRUE(closed.first_done);
  EXPECT_FALSE(closed.first.ok());
  EXPECT_EQ(closed.first.failure_text(), "use of closed network connection");
}

TEST_P(ConnectionFixture, ConcurrencyWritersOnOtherLoopsNeverInterleave) {
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWriters; ++w) {
    loops.push_back(std::make_unique<asio::io_context>());
    auto task = [](std::shared_ptr<WebSocketConnection> c, int w) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        std::string payload(3000 + w * 1000, static_cast<char>('a' + w));
        WriteResult r = co_await write_whole(c, payload, 30s);
        EXPECT_TRUE(r.ok()) << r.failure_text();
      }
    };
    done.push_back(asio::co_spawn(*loops.back(), task(connection_, w), asio::use_future));
    threads.emplace_back([&loop = *loops.back()] { loop.run(); });
  }
  // Each frame must arrive whole: header, then payload of one letter only.
  for (int n = 0; n < kWriters * kEach; ++n) {
    std::string head = peer_read(4);
    ASSERT_EQ(static_cast<uint8_t>(head[0]), 0x81);
    ASSERT_EQ(static_cast<uint8_t>(head[1]), 126);
    size_t length = (static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]);
    std::string payload = peer_read(length);
    ASSERT_EQ(payload.find_first_not_of(payload[0]), std::string::npos) << n;
    ASSERT_EQ(length, 3000u + (payload[0] - 'a') * 1000u);
  }
  for (auto& f : done) f.get();
  for (auto& t : threads) t.join();
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionFixture,
                         ::testing::Values(TransportKind::kTcp, TransportKind::kPolled),
                         [](const ::testing::TestParamInfo<TransportKind>& info) {
                           return info.param == TransportKind::kTcp ? "Tcp" : "Polled";
                         });

}  // namespace
}  // namespace chat_relay
