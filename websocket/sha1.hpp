// SHA-1, for the handshake's Sec-WebSocket-Accept value only: the protocol
// fixes the hash, and the input is a key the client chose, so no secret
// depends on its strength.
//
// Written here rather than taken from the crypto library: the library's
// digests are reached through its provider machinery, whose first use
// reads in about 2 MB of its code and keeps it resident for the life of the
// process, to hash 60 bytes per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chat_relay::ws {

inline constexpr size_t kSha1DigestSize = 20;

// The digest of `data`. Pure.
void sha1(std::string_view data, uint8_t (&digest)[kSha1DigestSize]);

}  // namespace chat_relay::ws
