// The client of the stalled scenario: one that stops reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bench/loadgen/options.hpp"

namespace chat_relay::loadgen {

// A client that completes its handshake and probe and then never reads again,
// with a small receive buffer so the server's writes to it back up quickly.
// It sends an empty ping now and then: once the server has closed its end,
// that data draws a reset, which is how the drop is seen without reading.
class StalledClient {
 public:
  bool open(const Options& opt, std::string& error);

  // Sends a ping at most every 50 ms and checks whether the server dropped the
  // connection (reset, or its end closed).
  bool dropped();

  // How the drop showed, once dropped() said so.
  const std::string& how() const { return how_; }

  ~StalledClient();

 private:
  bool send_all(std::string_view data);
  bool fail(std::string& error, std::string text);

  int fd_ = -1;
  uint64_t last_ping_ns_ = 0;
  std::string how_;
};

}  // namespace chat_relay::loadgen
