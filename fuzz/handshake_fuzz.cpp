// The WebSocket upgrade checks. The input is lines split at '\n': the first
// is the method, each further one a header "Name:value" (a line without ':'
// is skipped; blanks around the value are taken off, as the head parser
// does).
// - check_handshake gives 0, 400, 403 or 405, with an accept value exactly
//   for 0, and its decision follows from the single checks in their order;
//   it does not depend on the letter case of header names.
// - header_has_token and is_valid_key agree with reference versions.
// - origin_allowed: no Origin passes; a passing Origin holds the Host value;
//   an Origin built from a plain Host value passes in any letter case, with
//   user information, a path, a query and a fragment, and fails with one
//   more label.
// - The 101 reply is one well-formed head carrying the accept value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/http_types.hpp"
#include "websocket/handshake.hpp"

namespace {

namespace http = chat_relay::http;
namespace ws = chat_relay::ws;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool same_folded(std::string_view a, std::string_view b) {
  return lowered(a) == lowered(b);
}

// A request whose views point into its own storage.
struct OwnedRequest {
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<http::Header> views;
  http::Request request;

  void build() {
    views.clear();
    for (const auto& [name, value] : fields) views.push_back({name, value});
    request = http::Request{};
    request.method = method;
    request.target = "/usr/a";
    request.raw_path = "/usr/a";
    request.path = "/usr/a";
    request.headers = views;
  }
  const std::string* first(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (same_folded(n, name)) return &v;
    }
    return nullptr;
  }
};

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Element by element, by index: blanks around an element are not part of
// it, and an element that is not a bare token ends that line's list.
bool reference_has_token(const OwnedRequest& r, std::string_view name, std::string_view token) {
  for (const auto& [n, line] : r.fields) {
    if (!same_folded(n, name)) continue;
    size_t i = 0;
    for (;;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && is_token_char(line[i])) ++i;
      std::string_view element(line.data() + start, i - start);
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      bool ends_here = i == line.size() || line[i] == ',';
      if (element.empty() || !ends_here) break;
      if (same_folded(element, token)) return true;
      if (i == line.size()) break;
      ++i;  // the comma
    }
  }
  return false;
}

bool reference_valid_key(std::string_view key) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    if (kAlphabet.find(key[i]) == std::string_view::npos) return false;
  }
  return true;
}

// A host[:port] that any URL can carry as it is: letters, digits, '-' and
// '.', then an optional port.
bool plain_host(std::string_view h) {
  size_t colon = h.find(':');
  std::string_view host = h.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!((c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'z') || c == '-' || c == '.'))
      return false;
  }
  if (colon == std::string_view::npos) return true;
  for (char c : h.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool origin_passes(OwnedRequest r, const std::string& origin) {
  std::erase_if(r.fields, [](const auto& f) { return same_folded(f.first, "Origin"); });
  r.fields.insert(r.fields.begin(), {"Origin", origin});
  r.build();
  return ws::origin_allowed(r.request);
}

void check_reply(std::string_view accept) {
  const ws::SwitchingProtocolsReply built(accept);
  const std::string_view reply = built.text();
  constexpr std::string_view kStart = "HTTP/1.1 101 Switching Protocols\r\n";
  FUZZ_CHECK(reply.starts_with(kStart));
  FUZZ_CHECK(reply.ends_with("\r\n\r\n"));
  FUZZ_CHECK(reply.find("\r\n\r\n") == reply.size() - 4);
  FUZZ_CHECK(reply.find("\r\nSec-WebSocket-Accept: " + std::string(accept) + "\r\n") !=
             std::string::npos);
  for (size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '\n') FUZZ_CHECK(i > 0 && reply[i - 1] == '\r');
    if (reply[i] == '\r') FUZZ_CHECK(i + 1 < reply.size() && reply[i + 1] == '\n');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  OwnedRequest r;
  size_t at = 0;
  bool first = true;
  while (at <= input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (first) {
      r.method = line;
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.fields.emplace_back(line.substr(0, colon), value);
  }
  r.build();

  const ws::HandshakeCheck check = ws::check_handshake(r.request);
  FUZZ_CHECK(check.status == 0 || check.status == 400 || check.status == 403 ||
             check.status == 405);
  FUZZ_CHECK((check.status == 0) == !check.accept.text().empty());

  for (std::string_view token : {"upgrade", "websocket", "13"}) {
    for (std::string_view name : {"Connection", "Upgrade", "Sec-WebSocket-Version"}) {
      const bool has = ws::header_has_token(r.request.headers, name, token);
      FUZZ_CHECK(has == reference_has_token(r, name, token));
      FUZZ_CHECK(has == ws::header_has_token(r.request.headers, name, lowered(token)));
    }
  }
  const std::string* key = r.first("Sec-WebSocket-Key");
  for (const auto& [name, value] : r.fields) {
    FUZZ_CHECK(ws::is_valid_key(value) == reference_valid_key(value));
  }

  // The decision, from the single checks in the order they are made.
  const bool allowed = ws::origin_allowed(r.request);
  int expected = 0;
  if (!reference_has_token(r, "Connection", "upgrade") ||
      !reference_has_token(r, "Upgrade", "websocket")) {
    expected = 400;
  } else if (r.method != "GET") {
    expected = 405;
  } else if (!reference_has_token(r, "Sec-WebSocket-Version", "13")) {
    expected = 400;
  } else if (!allowed) {
    expected = 403;
  } else if (key == nullptr || !reference_valid_key(*key)) {
    expected = 400;
  }
  FUZZ_CHECK(check.status == expected);
  if (check.status == 0) {
    FUZZ_CHECK(check.accept.text() == ws::accept_value(*key).text());
    FUZZ_CHECK(check.accept.text().size() == 28 && check.accept.text().back() == '=');
    check_reply(check.accept.text());
  }

  // Header names in other letter case make no difference.
  OwnedRequest shouted = r;
  for (auto& [name, value] : shouted.fields) {
    for (char& c : name) c = upper(c);
  }
  shouted.build();
  const ws::HandshakeCheck again = ws::check_handshake(shouted.request);
  FUZZ_CHECK(again.status == check.status && again.accept.text() == check.accept.text());

  const std::string* origin = r.first("Origin");
  const std::string* host = r.first("Host");
  if (origin == nullptr) FUZZ_CHECK(allowed);
  if (origin != nullptr && allowed) {
    FUZZ_CHECK(lowered(*origin).find(lowered(host ? *host : "")) != std::string::npos);
  }
  if (host != nullptr && plain_host(*host)) {
    std::string shouted_host;
    for (char c : *host) shouted_host.push_back(upper(c));
    FUZZ_CHECK(origin_passes(r, "http://" + *host));
    FUZZ_CHECK(origin_passes(r, "HTTPS://" + shouted_host + "/"));
    FUZZ_CHECK(origin_passes(r, "http://u:p@" + *host + "/a/b?c=d#e"));
    FUZZ_CHECK(!origin_passes(r, "http://" + *host + ".example"));
  }
  return 0;
}
