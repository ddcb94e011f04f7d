#include "websocket/handshake.hpp"

// The one-call digest routines of OpenSSL 3 (EVP_Digest, SHA1) fetch the
// algorithm through its provider machinery, whose set-up reads some 2 MB
// of the library's code into memory on the first handshake and keeps it
// there; the direct SHA-1 routines compute the same digest without it.
// They are deprecated in favour of EVP, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <optional>

#include "server/chars.hpp"

namespace chat_relay::ws {
namespace {

// Fixed by the protocol: the server proves it read the key by hashing it
// with this GUID.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The host and port of an authority ("user@host:port"), without the user
// information, or nullopt when the authority is malformed.
std::optional<std::string_view> host_and_port(std::string_view authority) {
  std::string_view host_port = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!chars::is_uri_chars(authority.substr(0, at), ":")) return std::nullopt;
    host_port = authority.substr(at + 1);
  }
  std::optional<chars::HostPort> parts = chars::split_host_port(host_port);
  if (!parts) return std::nullopt;
  if (parts->host.starts_with('[')) {
    // IP literal: hex digits, ':' and '.' for IPv6, or an IPvFuture form.
    std::string_view inner = parts->host.substr(1, parts->host.size() - 2);
    if (inner.empty() || !chars::is_uri_chars(inner, ":")) return std::nullopt;
  } else if (!chars::is_uri_chars(parts->host)) {
    return std::nullopt;
  }
  return host_port;
}

// Parses a URI reference (an absolute URI or a relative reference) and
// returns its authority's host[:port]: empty when it has no authority, as
// "null" has none; nullopt when it is not a URI reference at all.
std::optional<std::string_view> uri_host(std::string_view uri) {
  std::string_view rest = uri;
  // scheme ":" — else a relative reference, whose first segment may hold no ':'.
  size_t scheme_end = 0;
  if (!rest.empty() && chars::is_alpha(rest.front())) {
    scheme_end = 1;
    while (scheme_end < rest.size() &&
           (chars::is_alnum(rest[scheme_end]) || rest[scheme_end] == '+' ||
            rest[scheme_end] == '-' || rest[scheme_end] == '.')) {
      ++scheme_end;
    }
  }
  if (scheme_end > 0 && scheme_end < rest.size() && rest[scheme_end] == ':') {
    rest.remove_prefix(scheme_end + 1);
  } else {
    size_t first_end = rest.find_first_of("/?#");
    if (rest.substr(0, first_end).find(':') != std::string_view::npos) return std::nullopt;
  }

  std::string_view host;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    std::optional<std::string_view> parsed = host_and_port(rest.substr(0, authority_end));
    if (!parsed) return std::nullopt;
    host = *parsed;
    rest.remove_prefix(authority_end);
  }

  // Path, then "?" query, then "#" fragment.
  size_t hash = rest.find('#');
  std::string_view before_fragment = rest.substr(0, hash);
  if (hash != std::string_view::npos && !chars::is_uri_chars(rest.substr(hash + 1), ":@/?")) {
    return std::nullopt;
  }
  size_t question = before_fragment.find('?');
  if (!chars::is_uri_chars(before_fragment.substr(0, question), ":@/")) return std::nullopt;
  if (question != std::string_view::npos &&
      !chars::is_uri_chars(before_fragment.substr(question + 1), ":@/?")) {
    return std::nullopt;
  }
  return host;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool header_has_token(std::span<const http::Header> headers, std::string_view name,
                      std::string_view token) {
  for (const http::Header& header : headers) {
    if (!chars::iequals(header.name, name)) continue;
    std::string_view line = header.value;
    for (;;) {
      size_t comma = line.find(',');
      std::string_view element = chars::trim_ows(line.substr(0, comma));
      // Past an element that is not a bare token (empty, with parameters, quoted)
      // the list can no longer be split safely, so the rest of the line is ignored.
      if (!chars::is_token(element)) break;
      if (chars::iequals(element, token)) return true;
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool origin_allowed(const http::Request& request) {
  std::optional<std::string_view> origin = request.header("Origin");
  if (!origin) return true;
  std::optional<std::string_view> host = uri_host(*origin);
  if (!host) return false;
  return chars::iequals(*host, request.header("Host").value_or(""));
}

// Only the canonical form of 16 bytes: 22 characters of the standard
// alphabet and "==". The 4 unused bits of the last character are not
// required to be zero, as a standard decoder ignores them.
bool is_valid_key(std::string_view key) {
  constexpr size_t kKeyChars = 24;  // 16 bytes in padded Base64
  if (key.size() != kKeyChars || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (base64_value(c) < 0) return false;
  }
  return true;
}

AcceptValue accept_value(std::string_view key) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, key.data(), key.size());
  SHA1_Update(&context, kAcceptGuid.data(), kAcceptGuid.size());
  SHA1_Final(digest, &context);
  static_assert(AcceptValue::kSize == 4 * ((SHA_DIGEST_LENGTH + 2) / 3));
  AcceptValue value;
  value.size_ = chars::write_base64(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), value.chars_);
  return value;
}

SwitchingProtocolsReply::SwitchingProtocolsReply(std::string_view accept) {
  constexpr std::string_view kHead =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  constexpr std::string_view kEnd = "\r\n\r\n";
  accept = accept.substr(0, kCapacity - kHead.size() - kEnd.size());
  for (std::string_view part : {kHead, accept, kEnd}) {
    std::memcpy(bytes_ + size_, part.data(), part.size());
    size_ += part.size();
  }
}

HandshakeCheck check_handshake(const http::Request& request) {
  HandshakeCheck check;
  if (!header_has_token(request.headers, "Connection", "upgrade") ||
      !header_has_token(request.headers, "Upgrade", "websocket")) {
    check.status = 400;
  } else if (request.method != "GET") {
    check.status = 405;
  } else if (!header_has_token(request.headers, "Sec-WebSocket-Version", "13")) {
    check.status = 400;
  } else if (!origin_allowed(request)) {
    check.status = 403;
  } else {
    std::string_view key = request.header("Sec-WebSocket-Key").value_or("");
    if (key.empty() || !is_valid_key(key)) {
      check.status = 400;
    } else {
      check.accept = accept_value(key);
    }
  }
  return check;
}

}  // namespace chat_relay::ws
