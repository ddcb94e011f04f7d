// Event loops taking turns accepting from one listening socket.
#include "server/listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace chat_relay::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Loops, each on its own thread, taking turns accepting from one listener
// on a loopback port: four, so turns are handed on, or (the parameter) two,
// so each loop keeps its turn.
class AcceptingLoops : public ::testing::TestWithParam<int> {
 public:
  static constexpr int kTurning = 4;  // more than accept at once

 protected:
  const int kLoops = GetParam();

  void SetUp() override {
    for (int i = 0; i < kLoops; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor listener(*loops_[0]);
    ASSERT_EQ(open_listener(listener, 0), "");
    port_ = listener.local_endpoint().port();
    boost::system::error_code ec;
    listener.non_blocking(true, ec);
    protocol_ = listener.local_endpoint().protocol();
    listener_ = listener.release(ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  void TearDown() override {
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
    turns_.reset();
  }

  // Starts the turns; `serve` runs on the loop that accepted.
  void start(ServeAccepted serve) {
    auto ended = [this](std::exception_ptr) {
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    };
    std::vector<asio::io_context*> loops;
    for (auto& loop : loops_) loops.push_back(loop.get());
    turns_ = std::make_unique<AcceptTurns>(listener_, protocol_, loops, 0, std::move(serve), state_,
                                           ended);
    turns_->start();
    for (auto& loop : loops_) {
      threads_.emplace_back([&loop = *loop] {
        auto guard = asio::make_work_guard(loop);
        loop.run();
      });
    }
  }

  // A client that speaks first, as an HTTP client does: the kernel holds a
  // connection back until its first bytes arrive.
  int connect_client(bool speaks = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (speaks) EXPECT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
    return fd;
  }

  int loop_index(const asio::io_context& loop) const {
    for (int i = 0; i < kLoops; ++i) {
      if (loops_[i].get() == &loop) return i;
    }
    return -1;
  }

  void expect_ended(int turns) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return ended_ == turns; });
    EXPECT_EQ(ended_, turns);
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  int listener_ = -1;
  tcp protocol_ = tcp::v4();
  std::unique_ptr<AcceptTurns> turns_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  AcceptState state_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
};

TEST_P(AcceptingLoops, TurnsGoRoundEveryLoopAndEachServesWhatItAccepted) {
  // Clients come one at a time, each turn its shortest, for six turns:
  // the connections go round all loops, though fewer accept at once. Each
  // loop that served one of the last clients is held (all but one of the
  // loops with a turn), so exactly one loop with a turn is free to take the
  // next. Otherwise the loop that was just let go, awake, would win the race
  // for the next connection over one that sleeps, and a loop handed a turn
  // might never take a connection in it.
  const int kClients = 6 * static_cast<int>(accept_turn_length(0, kTurning));
  const int kHeld = static_cast<int>(accepting_at_once(kLoops)) - 1;
  std::map<int, int> served_by_loop;
  int served = 0;
  int holding = 0;  // serves waiting for the next clients
  bool ok = true;
  std::vector<int> remote_ports;
  auto serve = [&](asio::io_context& loop, AcceptedSocket socket, const tcp::endpoint& remote) {
    std::unique_lock lock(mutex_);
    if (!loop.get_executor().running_in_this_thread()) ok = false;
    ++served_by_loop[loop_index(loop)];
    remote_ports.push_back(remote.port());
    int mine = ++served;
    changed_.notify_all();
    socket.close();
    ++holding;
    changed_.wait_for(lock, 2s, [&] { return served >= mine + kHeld || served == kClients; });
    --holding;
    changed_.notify_all();
  };
  start(serve);
  std::vector<int> clients;
  std::vector<int> local_ports;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect_client());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(clients.back(), reinterpret_cast<sockaddr*>(&local), &length);
    local_ports.push_back(ntohs(local.sin_port));
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return served == i + 1; });
  }
  std::unique_lock lock(mutex_);
  EXPECT_EQ(served, kClients);
  // The held loops read this test's counts while they wait: those must
  // outlive every wait.
  changed_.wait_for(lock, 10s, [&] { return holding == 0; });
  EXPECT_EQ(holding, 0);
  EXPECT_TRUE(ok) << "a connection was served off the loop that accepted it";
  // Every loop had turns, and none took more than twice its share (two
  // turns). Loops that all keep their turns race for each connection.
  if (kLoops == kTurning) {
    EXPECT_EQ(served_by_loop.size(), size_t{kTurning});
    for (auto [loop, count] : served_by_loop) {
      EXPECT_LE(count, 2 * kClients / kTurning) << "loop " << loop;
    }
  }
  // The peer's address came with each connection.
  std::sort(remote_ports.begin(), remote_ports.end());
  std::sort(local_ports.begin(), local_ports.end());
  EXPECT_EQ(remote_ports, local_ports);
  for (int fd : clients) ::close(fd);
}

TEST_P(AcceptingLoops, ALoopStuckInItsTurnHoldsNobodyUp) {
  // The first loop to serve a connection is kept busy until all have been
  // accepted: the loops with the other turns must take the rest, and hand
  // their turns on among themselves.
  constexpr int kClients = 60;
  int served = 0;
  bool released = false;
  auto serve = [&](asio::io_context&, AcceptedSocket socket, const tcp::endpoint&) {
    std::unique_lock lock(mutex_);
    ++served;
    changed_.notify_all();
    if (served == 1) {
      changed_.wait_for(lock, 10s, [&] { return served == kClients; });
      released = true;
      changed_.notify_all();
    }
    socket.close();
  };
  start(serve);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect_client());
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return served == kClients; });
    EXPECT_EQ(served, kClients);
    // The stuck loop reads this test's counts while it waits: they must
    // outlive its wait.
    changed_.wait_for(lock, 10s, [&] { return released; });
    EXPECT_TRUE(released);
  }
  for (int fd : clients) ::close(fd);
}

TEST_P(AcceptingLoops, AClientIsHandedOverOnceItsFirstBytesAreThere) {
  int served = 0;
  auto serve = [&](asio::io_context&, AcceptedSocket socket, const tcp::endpoint&) {
    char byte = 0;
    // Its byte is there to read at once, without a wait.
    bool ready = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) == 1;
    std::lock_guard lock(mutex_);
    served += ready ? 1 : 100;
    changed_.notify_all();
    socket.close();
  };
  start(serve);
  int fd = connect_client(/*speaks=*/false);
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(served, 0) << "handed over before it said anything";
  }
  ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [&] { return served > 0; });
  EXPECT_EQ(served, 1);
  ::close(fd);
}

TEST_P(AcceptingLoops, ListenerFailingForGoodEndsEveryTurnWithOneReason) {
  start([](asio::io_context&, AcceptedSocket, const tcp::endpoint&) {});
  // Accept on a listener shut for reading fails with EINVAL.
  ASSERT_EQ(::shutdown(listener_, SHUT_RD), 0);
  expect_ended(static_cast<int>(accepting_at_once(kLoops)));
  EXPECT_EQ(state_.stop_reason(), "accept: invalid argument");
}

TEST_P(AcceptingLoops, GracefulStopEndsEveryTurnWithoutAReasonAndRefusesNewcomers) {
  start([](asio::io_context&, AcceptedSocket, const tcp::endpoint&) {});
  state_.stop_accepting();
  ASSERT_EQ(::shutdown(listener_, SHUT_RD), 0);
  expect_ended(static_cast<int>(accepting_at_once(kLoops)));
  EXPECT_EQ(state_.stop_reason(), "");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Loops, AcceptingLoops, ::testing::Values(AcceptingLoops::kTurning, 2));

TEST(AcceptTurnsTest, AFewLoopsAcceptAtOnceAndTurnsLengthenInAFlood) {
  // At most three; with no more loops than that, all of them.
  const std::pair<size_t, size_t> at_once[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {15, 3}};
  for (auto [loops, expected] : at_once) EXPECT_EQ(accepting_at_once(loops), expected) << loops;
  struct Case {
    uint64_t recent;
    size_t loops;
    size_t expected;
  };
  const Case lengths[] = {
      {0, 15, 16},      // a quiet server: the shortest turn
      {1900, 15, 16},   // an eighth of each loop's share is shorter still
      {3000, 15, 25},   // an eighth of each loop's share
      {10000, 15, 64},  // a flood: a burst's worth, no more
      {10000, 1, 64},   // one loop: the burst still bounds a turn
      {10, 0, 16},      // no loops counted: no division by zero
  };
  for (const Case& c : lengths) {
    EXPECT_EQ(accept_turn_length(c.recent, c.loops), c.expected) << c.recent << " " << c.loops;
  }
}

TEST(ResolveHost, LiteralsAndNames) {
  struct Case {
    std::string host;
    std::string first;  // the first address, or the start of the error
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "::1"},  // as a URL writes it
      {"0.0.0.0", "0.0.0.0"},
      {"[]", "lookup: "},
      {std::string("127.0.0.1\0evil", 14), "lookup: "},
      {"no-such-host.invalid", "lookup: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HostAddresses found = resolve_host(c.host);
    if (c.first.starts_with("lookup: ")) {
      EXPECT_TRUE(found.addresses.empty());
      EXPECT_TRUE(found.error.starts_with(c.first)) << found.error;
    } else {
      EXPECT_EQ(found.error, "");
      ASSERT_EQ(found.addresses.size(), 1u);
      EXPECT_EQ(found.addresses[0].to_string(), c.first);
    }
  }
  // A name gives every address it has, each once (the resolver lists one
  // per socket type it knows).
  HostAddresses local = resolve_host("localhost");
  // A bare system (a chroot, a minimal container) may have no /etc/hosts:
  // then no name resolves here, and only the literals above can be checked.
  if (!local.error.empty()) GTEST_SKIP() << "localhost does not resolve here: " << local.error;
  std::vector<std::string> texts;
  for (const auto& a : local.addresses) texts.push_back(a.to_string());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end());
  std::vector<std::string> unique = texts;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
}

TEST(AcceptStateTest, LoopsFailingTogetherShareOneDelayThatGrowsAndResets) {
  AcceptState state;
  AcceptState::Retry first = state.back_off();
  EXPECT_TRUE(first.announce);
  EXPECT_EQ(first.delay, 5ms);
  // A second loop meeting the same shortage waits with the first, unlogged.
  AcceptState::Retry joined = state.back_off();
  EXPECT_FALSE(joined.announce);
  EXPECT_EQ(joined.at, first.at);
  // Failing again once the delay is over doubles it.
  AcceptState::Retry retry = first;
  for (auto expected : {10ms, 20ms, 40ms}) {
    std::this_thread::sleep_until(retry.at);
    retry = state.back_off();
    EXPECT_TRUE(retry.announce);
    EXPECT_EQ(retry.delay, expected);
  }
  // A connection accepted in between starts the next shortage afresh.
  state.accepted();
  AcceptState::Retry fresh = state.back_off();
  EXPECT_TRUE(fresh.announce);
  EXPECT_EQ(fresh.delay, 5ms);
}

TEST(AcceptStateTest, FirstStopReasonWins) {
  AcceptState state;
  EXPECT_TRUE(state.stop("accept: invalid argument"));
  EXPECT_FALSE(state.stop("accept: stopped"));
  EXPECT_EQ(state.stop_reason(), "accept: invalid argument");
}

}  // namespace
}  // namespace chat_relay::http
