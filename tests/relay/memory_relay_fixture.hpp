// A fixture for the session and the relay step over in-memory connections:
// one event loop run by the test's own thread, a registry, and the console
// captured in a memory file.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "relay/connection_registry.hpp"
#include "server/console.hpp"
#include "tests/websocket/memory_transport.hpp"
#include "websocket/connection.hpp"

namespace chat_relay::testing {

class MemoryRelayFixture : public ::testing::Test {
 protected:
  struct Client {
    std::shared_ptr<MemoryStream> stream;
    std::shared_ptr<WebSocketConnection> connection;
  };

  void SetUp() override {
    console_fd_ = ::memfd_create("console", 0);
    ASSERT_GE(console_fd_, 0);
    previous_fd_ = console::set_out_fd(console_fd_);
  }
  void TearDown() override {
    console::set_out_fd(previous_fd_);
    ::close(console_fd_);
  }

  Client client() {
    auto stream = std::make_shared<MemoryStream>(loop_.get_executor());
    return {stream, make_connection<MemoryTransport>(stream)};
  }

  // Runs `task` on the loop to its end (at most a few seconds), then what it
  // left ready to run, such as the tail of a close.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(loop_, std::move(task), boost::asio::use_future);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the task did not end";
        return T{};
      }
      if (loop_.stopped()) loop_.restart();
      loop_.run_one_until(until);
    }
    loop_.restart();
    loop_.poll();
    return done.get();
  }

  // Everything printed since the previous call.
  std::string console_lines() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::pread(console_fd_, buffer, sizeof buffer, console_read_)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
      console_read_ += n;
    }
    return out;
  }

  boost::asio::io_context loop_;
  ConnectionRegistry registry_;
  int console_fd_ = -1;
  int previous_fd_ = -1;
  off_t console_read_ = 0;
};

}  // namespace chat_relay::testing
