// Accepting on several event loops at once from one listening socket.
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

// `kLoops` loops, each on its own thread, accepting from one listener on a
// loopback port. Loop 0 owns the listening socket; the others share it.
class AcceptingLoops : public ::testing::Test {
 protected:
  static constexpr int kLoops = 3;

  void SetUp() override {
    for (int i = 0; i < kLoops; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    listener_ = std::make_unique<tcp::acceptor>(*loops_[0]);
    ASSERT_EQ(open_listener(*listener_, 0), "");
    port_ = listener_->local_endpoint().port();
    boost::system::error_code ec;
    listener_->non_blocking(true, ec);
    for (int i = 1; i < kLoops; ++i) {
      shared_.push_back(std::make_unique<SharedAcceptor>(*loops_[i], *listener_, ec));
      ASSERT_FALSE(ec) << ec.message();
    }
  }

  void TearDown() override {
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
  }

  // Starts accepting on every loop; `serve` runs on the loop that accepted.
  void start(ServeAccepted serve) {
    auto ended = [this](std::exception_ptr) {
      std::lock_guard lock(mutex_);
      ++ended_;
      changed_.notify_all();
    };
    for (int i = 0; i < kLoops; ++i) {
      tcp::acceptor& on = i == 0 ? *listener_ : shared_[i - 1]->acceptor();
      asio::co_spawn(*loops_[i], accept_connections(on, *loops_[i], i, serve, state_), ended);
    }
    for (auto& loop : loops_) {
      threads_.emplace_back([&loop = *loop] {
        auto guard = asio::make_work_guard(loop);
        loop.run();
      });
    }
  }

  int connect_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  int loop_index(const asio::io_context& loop) const {
    for (int i = 0; i < kLoops; ++i) {
      if (loops_[i].get() == &loop) return i;
    }
    return -1;
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::unique_ptr<tcp::acceptor> listener_;
  std::vector<std::unique_ptr<SharedAcceptor>> shared_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  AcceptState state_{kLoops};

  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
};

TEST_F(AcceptingLoops, EveryConnectionIsServedOnTheLoopThatAcceptedIt) {
  // The first loop to serve a connection is kept busy until all have been
  // accepted: the other loops must take the rest by themselves.
  constexpr int kClients = 60;
  std::map<int, int> served_by_loop;
  int served = 0;
  bool ok = true;
  std::vector<int> remote_ports;
  auto serve = [&](asio::io_context& loop, AcceptedSocket socket, const tcp::endpoint& remote) {
    std::unique_lock lock(mutex_);
    if (!loop.get_executor().running_in_this_thread()) ok = false;
    ++served_by_loop[loop_index(loop)];
    remote_ports.push_back(remote.port());
    ++served;
    changed_.notify_all();
    if (served == 1) changed_.wait_for(lock, 10s, [&] { return served == kClients; });
    socket.close();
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
  }
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return served == kClients; });
    EXPECT_EQ(served, kClients);
    EXPECT_TRUE(ok) << "a connection was served off the loop that accepted it";
    EXPECT_GE(served_by_loop.size(), 2u);
    // The peer's address came with each connection.
    std::sort(remote_ports.begin(), remote_ports.end());
    std::sort(local_ports.begin(), local_ports.end());
    EXPECT_EQ(remote_ports, local_ports);
  }
  for (int fd : clients) ::close(fd);
}

TEST_F(AcceptingLoops, ListenerFailingForGoodEndsEveryLoopWithOneReason) {
  start([](asio::io_context&, AcceptedSocket, const tcp::endpoint&) {});
  // Accept on a listener shut for reading fails with EINVAL on every loop.
  ASSERT_EQ(::shutdown(listener_->native_handle(), SHUT_RD), 0);
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [&] { return ended_ == kLoops; });
  EXPECT_EQ(ended_, kLoops);
  EXPECT_EQ(state_.stop_reason(), "accept: invalid argument");
}

TEST_F(AcceptingLoops, GracefulStopEndsEveryLoopWithoutAReasonAndRefusesNewcomers) {
  start([](asio::io_context&, AcceptedSocket, const tcp::endpoint&) {});
  state_.stop_accepting();
  ASSERT_EQ(::shutdown(listener_->native_handle(), SHUT_RD), 0);
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return ended_ == kLoops; });
    EXPECT_EQ(ended_, kLoops);
  }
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

TEST(AcceptStateTest, ALoopThatRanAheadOfTheOthersIsToldSo) {
  AcceptState state(3);
  // Loop 0 takes a burst alone: past two beyond the others it is ahead.
  EXPECT_FALSE(state.took(0));
  EXPECT_FALSE(state.took(0));
  EXPECT_TRUE(state.took(0));
  // Once the others have caught up, it may take more again.
  for (size_t loop : {1, 1, 2, 2}) EXPECT_FALSE(state.took(loop)) << loop;
  EXPECT_FALSE(state.took(0));
  EXPECT_TRUE(state.took(0));
  // The loop furthest behind is never ahead.
  EXPECT_FALSE(state.took(1));
}

TEST(AcceptStateTest, FirstStopReasonWins) {
  AcceptState state;
  EXPECT_TRUE(state.stop("accept: invalid argument"));
  EXPECT_FALSE(state.stop("accept: stopped"));
  EXPECT_EQ(state.stop_reason(), "accept: invalid argument");
}

}  // namespace
}  // namespace chat_relay::http
