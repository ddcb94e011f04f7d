// What the soak tests share: the figures line each prints, the envelopes
// they send and expect, and a way to leave by resetting the connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {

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

inline std::string outgoing(std::string_view message, std::string_view from, std::string_view to) {
  return R"({"msg_type":"t","message":")" + std::string(message) + R"(","from":")" +
         std::string(from) + R"(","to":")" + std::string(to) + "\"}";
}

inline std::string incoming(std::string_view message, std::string_view to) {
  return R"({"msg_type":"t","message":")" + std::string(message) + R"(","to":")" + std::string(to) +
         "\"}";
}

// Closing with a zero linger time sends a reset instead of a FIN.
inline void reset_connection(RawClient& raw) {
  linger abort_on_close{1, 0};
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  raw.close();
}

inline std::optional<std::string> count_body(int port) {
  auto r = http_get(port, "/count");
  if (!r || r->status != 200) return std::nullopt;
  return r->body;
}

}  // namespace chat_relay::testing
