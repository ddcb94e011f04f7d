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
#include "tests/server/console_capture.hpp"
#include "tests/websocket/memory_transport.hpp"
#include "websocket/connection.hpp"

namespace chat_relay::testing {

class MemoryRelayFixture : public ::testing::Test {
 protected:
  struct Client {
    std::shared_ptr<MemoryStream> stream;
    std::shared_ptr<WebSocketConnection> connection;
  };

  void SetUp() override { ASSERT_TRUE(capture_.ok()); }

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

  // Runs the loop until `done()` holds (at most a few seconds), or, with
  // none, until nothing is left ready to run: a session has then handled
  // what its client sent and waits.
  template <typename Done>
  void run_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the loop did not get there";
        return;
      }
      loop_.restart();
      loop_.run_one_until(until);
    }
    loop_.restart();
    loop_.poll();
  }
  void run_until_idle() {
    loop_.restart();
    loop_.poll();
  }

  // Everything printed since the previous call.
  std::string console_lines() {
    std::string out = capture_.text(console_read_);
    console_read_ += static_cast<off_t>(out.size());
    return out;
  }

  boost::asio::io_context loop_;
  ConnectionRegistry registry_;
  ConsoleCapture capture_;
  off_t console_read_ = 0;
};

}  // namespace chat_relay::testing
