// PolledTransport over real loopback TCP pairs: the transport's side and a
// plain peer socket the test reads and writes directly.
#include "websocket/polled_transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace chat_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Direction = Poller::Direction;

struct Pair {
  std::shared_ptr<PolledTransport> transport;
  tcp::socket peer;
};

// The peer's socket may belong to another loop, one that outlives the
// transport's.
Pair connect_pair(asio::io_context& loop, int send_buffer = 0,
                  asio::io_context* peer_loop = nullptr) {
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(peer_loop != nullptr ? *peer_loop : loop);
  peer.connect(acceptor.local_endpoint());
  tcp::socket side(loop);
  acceptor.accept(side);
  if (send_buffer > 0) {
    // Small, fixed buffers on both sides fill fast and stay full.
    ::setsockopt(side.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &send_buffer, sizeof send_buffer);
  }
  return {std::make_shared<PolledTransport>(std::move(side)), std::move(peer)};
}

ssize_t write_text(PolledTransport& t, std::string_view text) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  return t.try_write(&part, 1);
}

// Writes until the stream takes nothing more, even after a pause: until
// the peer's receive buffer is full too, room no longer comes up by itself.
void fill(PolledTransport& t) {
  std::string chunk(64 * 1024, 'f');
  for (int round = 0; round < 100; ++round) {
    int taken = 0;
    for (int i = 0; i < 10000 && write_text(t, chunk) > 0; ++i) ++taken;
    for (int i = 0; i < 100000 && write_text(t, "f") > 0; ++i) ++taken;
    if (taken == 0) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "the stream never filled up";
}

// Takes all the peer has received so far.
size_t drain(tcp::socket& peer) {
  char buffer[64 * 1024];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(peer.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

// Blocks until the peer's stream has ended (or was reset), within 5 s.
bool peer_sees_end(tcp::socket& peer) {
  timeval limit{5, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(peer.native_handle(), buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool peer_stream_open(tcp::socket& peer) {
  char byte;
  return ::recv(peer.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// Whether a write would find room now (taking one byte if so). Room comes
// up by itself while the kernel moves bytes to the peer, so a write wait may
// wake for room that a later try already used; the tests' reads meet no such
// event, as nothing arrives unasked.
bool ready_now(PolledTransport& t, Direction direction) {
  return direction == Direction::kRead || write_text(t, "r") > 0;
}

// Waits the way callers do: a wake-up that finds nothing to do (an event
// from before the last try) waits again.
asio::awaitable<error_code> wait_on(std::shared_ptr<PolledTransport> t, Direction direction) {
  for (;;) {
    // Named first: g++ 12 destroys a temporary chosen by ?: inside co_await
    // twice.
    auto wait = direction == Direction::kRead ? t->wait_readable() : t->wait_writable();
    auto [ec] = co_await std::move(wait);
    if (ec || ready_now(*t, direction)) co_return ec;
  }
}

// Which side of `wait || timer` finished first.
asio::awaitable<size_t> race(std::shared_ptr<PolledTransport> t, Direction direction,
                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  for (;;) {
    auto wait = direction == Direction::kRead ? t->wait_readable() : t->wait_writable();
    auto expired = timer.async_wait(use_nothrow);
    auto first = co_await (std::move(wait) || std::move(expired));
    if (first.index() == 1 || ready_now(*t, direction)) co_return first.index();
  }
}

// Each test drives the loop from its own thread, a step at a time.
class PolledTransportTest : public ::testing::Test {
 protected:
  // Runs the loop until nothing is left to do, for at most 5 s.
  void run() {
    loop_.restart();
    loop_.run_for(5s);
  }
  // Runs the loop for a moment: what is ready now, and what is armed gets
  // armed.
  void settle() {
    loop_.restart();
    loop_.run_for(50ms);
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(loop_, std::move(task), asio::use_future);
  }
  static bool ready(const std::future<error_code>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }

  asio::io_context loop_;
};

TEST_F(PolledTransportTest, ReadsAndWaitsForBytesAndForTheEnd) {
  Pair p = connect_pair(loop_);
  char buffer[16];
  EXPECT_EQ(p.transport->try_read(buffer, sizeof buffer), -EAGAIN);

  auto readable = start(wait_on(p.transport, Direction::kRead));
  settle();
  EXPECT_FALSE(ready(readable));
  asio::write(p.peer, asio::buffer(std::string("hello")));
  run();
  ASSERT_TRUE(ready(readable));
  EXPECT_FALSE(readable.get());
  EXPECT_EQ(p.transport->try_read(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(p.transport->try_read(buffer, sizeof buffer), -EAGAIN);

  auto end = start(wait_on(p.transport, Direction::kRead));
  settle();
  p.peer.shutdown(tcp::socket::shutdown_send);
  run();
  ASSERT_TRUE(ready(end));
  EXPECT_FALSE(end.get());
  EXPECT_EQ(p.transport->try_read(buffer, sizeof buffer), 0);
}

// What a closing connection reads away never reaches the next read, in
// whatever pieces it goes, and the end of the stream still shows.
TEST_F(PolledTransportTest, DiscardsBytesAtHandAndThenSeesTheEnd) {
  Pair p = connect_pair(loop_);
  EXPECT_EQ(p.transport->try_discard(1000), -EAGAIN);
  asio::write(p.peer, asio::buffer(std::string(40000, 'x')));
  // All but the last byte goes.
  const size_t target = 39999;
  size_t dropped = 0;
  for (int i = 0; i < 1000 && dropped < target; ++i) {
    ssize_t n = p.transport->try_discard(target - dropped);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
    } else {
      ASSERT_EQ(n, -EAGAIN);
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(dropped, target);
  char buffer[16];
  asio::write(p.peer, asio::buffer(std::string("tail")));
  p.peer.shutdown(tcp::socket::shutdown_send);
  ssize_t n = -EAGAIN;
  for (int i = 0; i < 1000 && n == -EAGAIN; ++i) {
    n = p.transport->try_read(buffer, sizeof buffer);
    if (n == -EAGAIN) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buffer, 5), "xtail");
  EXPECT_EQ(p.transport->try_discard(1000), 0);
}

TEST_F(PolledTransportTest, WritesGatheredAndWaitsForRoom) {
  Pair p = connect_pair(loop_, 16384);
  std::string head = "head:", body = "body";
  iovec parts[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
  EXPECT_EQ(p.transport->try_write(parts, 2), 9);
  std::string got(9, '\0');
  asio::read(p.peer, asio::buffer(got));
  EXPECT_EQ(got, "head:body");

  fill(*p.transport);
  auto writable = start(wait_on(p.transport, Direction::kWrite));
  settle();
  EXPECT_FALSE(ready(writable));
  for (int i = 0; i < 100 && !ready(writable); ++i) {
    drain(p.peer);
    settle();
  }
  ASSERT_TRUE(ready(writable));
  EXPECT_FALSE(writable.get());
  EXPECT_GT(write_text(*p.transport, "more"), 0);
}

TEST_F(PolledTransportTest, WaitRacedAgainstATimer) {
  struct Case {
    Direction direction;
    bool timer_wins;
  };
  for (Case c : {Case{Direction::kRead, true}, Case{Direction::kRead, false},
                 Case{Direction::kWrite, true}, Case{Direction::kWrite, false}}) {
    SCOPED_TRACE(testing::Message() << (c.direction == Direction::kRead ? "read" : "write")
                                    << (c.timer_wins ? ", timer wins" : ", wait wins"));
    Pair p = connect_pair(loop_, 16384);
    if (c.direction == Direction::kWrite) fill(*p.transport);
    auto make_ready = [&] {
      if (c.direction == Direction::kRead) {
        asio::write(p.peer, asio::buffer(std::string("x")));
      } else {
        drain(p.peer);
      }
    };
    auto first = start(race(p.transport, c.direction, c.timer_wins ? 30ms : 5s));
    settle();
    if (!c.timer_wins) make_ready();
    // The loser is cancelled and waited for: the loop runs out of work only
    // once both sides have completed and the poller waits on nothing.
    for (int i = 0; i < 100 && !loop_.stopped(); ++i) {
      if (!c.timer_wins) make_ready();
      loop_.restart();
      loop_.run_for(50ms);
    }
    EXPECT_TRUE(loop_.stopped());
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(first.get(), c.timer_wins ? 1u : 0u);

    // A wait armed again after the race completes as usual.
    if (c.direction == Direction::kWrite) fill(*p.transport);
    auto again = start(wait_on(p.transport, c.direction));
    settle();
    for (int i = 0; i < 100 && !ready(again); ++i) {
      make_ready();
      settle();
    }
    ASSERT_TRUE(ready(again));
    EXPECT_FALSE(again.get());
  }
}

TEST_F(PolledTransportTest, CancelCompletesEveryWaitWithAbortedLater) {
  Pair p = connect_pair(loop_, 16384);
  fill(*p.transport);
  auto readable = start(wait_on(p.transport, Direction::kRead));
  auto writable = start(wait_on(p.transport, Direction::kWrite));
  std::optional<error_code> called;
  auto record = [&](const error_code& ec) { called = ec; };
  p.transport->when_readable(record);
  settle();
  EXPECT_FALSE(ready(readable));
  EXPECT_FALSE(ready(writable));
  EXPECT_FALSE(called);

  bool completed_inside = true;
  asio::post(loop_, [&] {
    p.transport->cancel();
    completed_inside = ready(readable) || ready(writable) || called.has_value();
  });
  run();
  EXPECT_FALSE(completed_inside);
  ASSERT_TRUE(ready(readable) && ready(writable));
  EXPECT_EQ(readable.get(), asio::error::operation_aborted);
  EXPECT_EQ(writable.get(), asio::error::operation_aborted);
  EXPECT_EQ(called, asio::error::operation_aborted);

  // Cancelling ends the waits, not the stream.
  auto again = start(wait_on(p.transport, Direction::kRead));
  settle();
  asio::write(p.peer, asio::buffer(std::string("x")));
  run();
  ASSERT_TRUE(ready(again));
  EXPECT_FALSE(again.get());
}

TEST_F(PolledTransportTest, WhenReadableCallsOnceOnTheLoop) {
  Pair p = connect_pair(loop_);
  int calls = 0;
  std::optional<error_code> last;
  std::thread::id thread;
  auto count = [&](const error_code& ec) {
    ++calls;
    last = ec;
    thread = std::this_thread::get_id();
  };
  p.transport->when_readable(count);
  settle();
  EXPECT_EQ(calls, 0);
  asio::write(p.peer, asio::buffer(std::string("ab")));
  settle();
  asio::write(p.peer, asio::buffer(std::string("cd")));
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, error_code());
  EXPECT_EQ(thread, std::this_thread::get_id());

  // The end of the stream counts as readable too.
  char buffer[16];
  EXPECT_EQ(p.transport->try_read(buffer, sizeof buffer), 4);
  p.transport->when_readable(count);
  settle();
  p.peer.shutdown(tcp::socket::shutdown_send);
  run();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(last, error_code());
  EXPECT_EQ(p.transport->try_read(buffer, sizeof buffer), 0);
}

size_t open_descriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(PolledTransportTest, DescriptorIsClosedOnlyWhenTheLoopReleasesIt) {
  tcp::socket made_first(loop_);  // the loop's own reactor and its descriptors
  size_t before = open_descriptors();
  Pair p = connect_pair(loop_);
  settle();
  p.transport.reset();
  // Gone on this thread while the loop is not running: the descriptor stays
  // open, so its number cannot be reused under a late writer.
  EXPECT_TRUE(peer_stream_open(p.peer));
  run();
  EXPECT_TRUE(loop_.stopped());
  EXPECT_TRUE(peer_sees_end(p.peer));
  // The socket and the poller's epoll instance are gone; the peer is left.
  EXPECT_EQ(open_descriptors(), before + 1);
}

TEST_F(PolledTransportTest, SocketThatCannotBeRegisteredFailsItsWaits) {
  tcp::socket never_opened(loop_);
  auto t = std::make_shared<PolledTransport>(std::move(never_opened));
  char byte;
  EXPECT_EQ(t->try_read(&byte, 1), -EBADF);
  auto readable = start(wait_on(t, Direction::kRead));
  std::optional<error_code> called;
  t->when_readable([&](const error_code& ec) { called = ec; });
  EXPECT_FALSE(called);  // never inside the call that arms it
  run();
  ASSERT_TRUE(ready(readable));
  EXPECT_EQ(readable.get(), error_code(EBADF, boost::system::system_category()));
  EXPECT_EQ(called, error_code(EBADF, boost::system::system_category()));
}

// Armed handlers are destroyed uncalled with the io_context, and with them
// the transports they held; every descriptor is closed and (under ASan)
// nothing leaks.
TEST_F(PolledTransportTest, LoopDestroyedWithArmedWaits) {
  auto loop = std::make_unique<asio::io_context>();
  Pair p = connect_pair(*loop, 16384, &loop_);
  fill(*p.transport);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool resumed = false;
  auto waiter = [](std::shared_ptr<PolledTransport> t, std::shared_ptr<int> alive,
                   bool& resumed) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto readable = t->wait_readable();
    auto writable = t->wait_writable();
    co_await (std::move(readable) && std::move(writable));
    resumed = true;
  };
  asio::co_spawn(*loop, waiter(p.transport, alive, resumed), asio::detached);
  bool called = false;
  p.transport->when_readable(
      [t = p.transport, alive, &called](const error_code&) { called = true; });
  alive.reset();
  p.transport.reset();
  loop->run_for(50ms);
  EXPECT_FALSE(watch.expired());
  loop.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(called);
  EXPECT_TRUE(peer_sees_end(p.peer));
}

// The last reference to a transport goes on the test's thread or on the
// loop, while the loop keeps dispatching event batches that name its
// socket (the peers never stop writing). Meant for TSan and ASan.
TEST_F(PolledTransportTest, ConcurrencyDestroyedAnywhereWhileTheLoopDispatches) {
  constexpr int kPairs = 48;
  std::vector<Pair> pairs;
  for (int i = 0; i < kPairs; ++i) pairs.push_back(connect_pair(loop_));
  auto guard = asio::make_work_guard(loop_);
  std::thread loop_thread([&] { loop_.run(); });

  std::atomic<bool> stop_writing{false};
  std::thread writer([&] {
    while (!stop_writing.load()) {
      for (Pair& p : pairs) ::send(p.peer.native_handle(), "z", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(200us);
    }
  });

  // A third read for a few wake-ups and then let go, a third wait once with
  // when_readable, a third are never waited on.
  std::atomic<int> pending{0};
  auto reader = [](std::shared_ptr<PolledTransport> t,
                   std::atomic<int>& pending) -> asio::awaitable<void> {
    char buffer[256];
    for (int wakeups = 0; wakeups < 5;) {
      ssize_t n = t->try_read(buffer, sizeof buffer);
      if (n > 0) continue;
      if (n != -EAGAIN) break;
      co_await t->wait_readable();
      ++wakeups;
    }
    --pending;
  };
  for (int i = 0; i < kPairs; ++i) {
    auto t = pairs[i].transport;
    if (i % 3 == 0) {
      ++pending;
      asio::co_spawn(loop_, reader(t, pending), asio::detached);
    } else if (i % 3 == 1) {
      ++pending;
      asio::post(loop_, [t, &pending] {
        t->when_readable([t, &pending](const error_code&) { --pending; });
      });
    }
  }
  std::this_thread::sleep_for(5ms);
  for (Pair& p : pairs) {
    p.transport.reset();
    std::this_thread::sleep_for(100us);
  }
  for (int i = 0; i < 1000 && pending.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pending.load(), 0);
  stop_writing = true;
  writer.join();
  guard.reset();
  if (pending.load() > 0) loop_.stop();
  loop_thread.join();
  for (Pair& p : pairs) EXPECT_TRUE(peer_sees_end(p.peer));
}

}  // namespace
}  // namespace chat_relay
