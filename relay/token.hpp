// Signed names: the token a client presents at the upgrade, proving that
// its application's backend lets it take the name it connects as. A token
// is a compact JWS (header.payload.signature, each base64url) signed with
// HMAC-SHA-256 by one of the configured keys. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"

namespace chat_relay {

// Why a token was refused: each reason is counted apart.
enum class TokenRejection {
  kMissing,       // no token in the query nor in the cookie
  kMalformed,     // not three base64url parts of JSON objects with a string
                  // "sub" and a numeric "exp", or longer than kMaxTokenBytes
  kBadSignature,  // not "alg":"HS256", or not signed by any of the keys
  kExpired,       // "exp" has passed
  kNotYetValid,   // "nbf" is still to come
  kWrongSubject,  // "sub" is not the connection's name
};

// The reason as a short snake_case word ("bad_signature"), fit for a log
// field or a metric label.
std::string_view rejection_name(TokenRejection reason);

// Clocks of the backend that mints tokens and of the relay disagree by a
// few seconds; a token minted "valid from now" must not fail for that.
inline constexpr int64_t kTokenLeewaySeconds = 30;

// Longer tokens are refused unread: it bounds the work (HMAC per key,
// decoding) that an unauthenticated client can ask for. A token carries a
// name and two times, well under it; browsers keep cookies to about 4 KiB.
inline constexpr size_t kMaxTokenBytes = 8192;

// HS256 keys shorter than the hash output are refused: the algorithm's
// definition asks for at least 256 bits, and a short text is guessable
// offline from any one token.
inline constexpr size_t kMinTokenKeyBytes = 32;

// Checks `token` for the connection name `name` at `now` (seconds since the
// epoch): nullopt when it is accepted. The header must say exactly
// "alg":"HS256" (no "crit"), and the signature must be that of one of
// `keys`, compared in constant time; only then is the payload read: a string
// "sub" equal to `name` byte for byte, a number "exp" with now < exp + leeway
// and, if present, a number "nbf" with nbf <= now + leeway. An empty token
// is kMissing.
std::optional<TokenRejection> verify_token(std::string_view token, std::string_view name,
                                           std::span<const std::string> keys, int64_t now);

// The token a request carries: the first non-empty "token" parameter of the
// query (percent-decoded), else the first non-empty cookie
// "chat_relay_token" of its Cookie headers (surrounding quotes removed).
// Empty when there is none.
std::string request_token(const http::Request& request);

// The keys of a key list: separated by commas or line breaks, blanks and a
// CR around each trimmed, lines that hold nothing skipped. An error text
// (never holding a key's bytes) when the list has no key, an empty element
// between commas, or a key shorter than kMinTokenKeyBytes.
struct TokenKeys {
  std::vector<std::string> keys;
  std::string error;
};
TokenKeys parse_token_keys(std::string_view text);

}  // namespace chat_relay
