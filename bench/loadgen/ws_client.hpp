// The client side of the WebSocket wire protocol that the load generator
// speaks: the opening handshake and frame encoding/decoding. Pure functions
// over bytes; the event loop in loadgen.cpp owns the sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace chat_relay::loadgen {

// Largest client-to-server frame header: 2 bytes, 8-byte length, 4-byte mask.
inline constexpr size_t kMaxClientHeader = 14;

struct Handshake {
  std::string request;  // the complete GET request, ready to write
  std::string accept;   // the Sec-WebSocket-Accept value the 101 must carry
};

// Builds the upgrade request for /usr/<name>; `nonce` supplies the 16 key
// bytes so that every connection sends a different key. With `token_key`,
// the request carries a signed token (HS256, valid for a day) for `name` in
// its query, as a server that checks names wants.
Handshake make_handshake(std::string_view host, std::string_view name, uint64_t nonce,
                         std::string_view token_key = {});

enum class HandshakeStatus { kNeedMore, kOk, kBad };

struct HandshakeReply {
  HandshakeStatus status = HandshakeStatus::kNeedMore;
  size_t head_size = 0;  // bytes of the reply head, including the blank line
  std::string error;
};

// Checks a server reply: status 101 and the expected accept value.
HandshakeReply check_handshake_reply(std::string_view bytes, std::string_view expected_accept);

// Appends one masked client frame (FIN set) to `out`.
void append_client_frame(std::string& out, uint8_t opcode, std::string_view payload, uint32_t mask);

enum class FrameStatus { kNeedMore, kFrame, kBad };

struct ServerFrame {
  FrameStatus status = FrameStatus::kNeedMore;
  bool fin = false;
  uint8_t opcode = 0;
  size_t size = 0;           // whole frame, header included
  std::string_view payload;  // points into the input
  const char* error = "";
};

// Decodes one server frame from the start of `bytes`. Servers never mask, so
// a masked frame is bad input.
ServerFrame parse_server_frame(std::string_view bytes);

}  // namespace chat_relay::loadgen
