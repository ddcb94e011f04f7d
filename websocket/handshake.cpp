#include "websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>

namespace chat_relay::ws {
namespace {

// Fixed by the protocol: the server proves it read the key by hashing it
// with this GUID.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Whether `s` is made only of unreserved characters, sub-delims, the
// characters in `extra`, and well-formed percent escapes.
bool is_uri_part(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The host and port of an authority ("user@host:port"), without the user
// information, or nullopt when the authority is malformed.
std::optional<std::string_view> host_and_port(std::string_view authority) {
  std::string_view host_port = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!is_uri_part(authority.substr(0, at), ":")) return std::nullopt;
    host_port = authority.substr(at + 1);
  }
  std::string_view host = host_port;
  std::string_view port;
  if (!host_port.empty() && host_port.front() == '[') {
    // IP literal: hex digits, ':' and '.' for IPv6, or an IPvFuture form.
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!is_uri_part(host_port.substr(1, close - 1), ":") || close == 1) return std::nullopt;
    host = host_port.substr(0, close + 1);
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    if (size_t colon = host_port.find(':'); colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
    if (!is_uri_part(host, "")) return std::nullopt;
  }
  for (char c : port) {
    if (!is_digit(c)) return std::nullopt;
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
  if (!rest.empty() && is_alpha(rest.front())) {
    scheme_end = 1;
    while (scheme_end < rest.size() &&
           (is_alpha(rest[scheme_end]) || is_digit(rest[scheme_end]) || rest[scheme_end] == '+' ||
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
  if (hash != std::string_view::npos && !is_uri_part(rest.substr(hash + 1), ":@/?")) {
    return std::nullopt;
  }
  size_t question = before_fragment.find('?');
  if (!is_uri_part(before_fragment.substr(0, question), ":@/")) return std::nullopt;
  if (question != std::string_view::npos &&
      !is_uri_part(before_fragment.substr(question + 1), ":@/?")) {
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
    if (!http::iequals(header.name, name)) continue;
    std::string_view line = header.value;
    for (;;) {
      size_t comma = line.find(',');
      std::string_view element = trim_blanks(line.substr(0, comma));
      // Past an element that is not a bare token (empty, with parameters, quoted)
      // the list can no longer be split safely, so the rest of the line is ignored.
      bool bare = !element.empty();
      for (char c : element) bare = bare && is_tchar(c);
      if (!bare) break;
      if (http::iequals(element, token)) return true;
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
  return http::iequals(*host, request.header("Host").value_or(""));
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

std::string accept_value(std::string_view key) {
  std::string text;
  text.reserve(key.size() + kAcceptGuid.size());
  text.append(key);
  text.append(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

std::string switching_protocols_reply(std::string_view accept) {
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  reply.append(accept);
  reply.append("\r\n\r\n");
  return reply;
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
