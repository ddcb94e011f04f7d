// The opening handshake checks and replies of the WebSocket upgrade. Pure.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace chat_relay::ws {

// A Sec-WebSocket-Accept value, the Base64 of a SHA-1 digest, held in place:
// every upgrade makes one.
class AcceptValue {
 public:
  static constexpr size_t kSize = 28;
  std::string_view text() const { return {chars_, size_}; }

 private:
  friend AcceptValue accept_value(std::string_view key);
  char chars_[kSize] = {};
  size_t size_ = 0;
};

struct HandshakeCheck {
  int status = 0;      // 0: acceptable; else the failure reply's status (400, 403, 405)
  AcceptValue accept;  // Sec-WebSocket-Accept value when acceptable, else empty
};

// Runs the handshake checks in order: Connection upgrade, Upgrade websocket,
// method GET, version 13, same origin, a key of 16 Base64-decoded bytes.
HandshakeCheck check_handshake(const http::Request& request);

// Whether any line of the named header holds `token` in its comma-separated
// list (ASCII case-insensitive). Each line's scan stops at the first element
// that is not a bare token.
bool header_has_token(std::span<const http::Header> headers, std::string_view name,
                      std::string_view token);

// The same-origin rule: no Origin header, or an Origin URL whose host[:port]
// equals Host without regard to ASCII case.
bool origin_allowed(const http::Request& request);

// Strict standard padded Base64 of exactly 16 bytes.
bool is_valid_key(std::string_view key);

// Base64(SHA-1(key + GUID)).
AcceptValue accept_value(std::string_view key);

// The exact 101 reply for an accept value, built in place: the upgrade of
// every connection sends one, and it needs no heap.
class SwitchingProtocolsReply {
 public:
  explicit SwitchingProtocolsReply(std::string_view accept);
  std::string_view text() const { return {bytes_, size_}; }

 private:
  // The fixed lines, an accept value (28 characters for a SHA-1 digest;
  // room is left for a longer one) and the blank line.
  static constexpr size_t kCapacity = 256;
  char bytes_[kCapacity];
  size_t size_ = 0;
};

}  // namespace chat_relay::ws
