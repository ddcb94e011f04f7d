// Route table and path cleaning. Byte 0 picks the method, whether the
// target is "*" and whether the website routes are registered; the rest is
// the request target (path, then "?" and the query).
// - clean_path agrees with a plain reference implementation.
// - route() gives a route that exists, a redirect or a not-found, and
//   kBadRequest exactly for "*".
// - A redirect's Location, escaped as the server sends it, holds no control,
//   space or non-ASCII byte (nothing can break the header line), and
//   following it never redirects again.
// - redirect_body escapes every markup character of the target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/http_parser.hpp"
#include "server/router.hpp"

namespace {

namespace http = chat_relay::http;

// Segment by segment: "." dropped, ".." drops the segment before it (never
// above the root), empty segments dropped; a trailing "/" of the input stays
// unless the result is the root itself.
std::string reference_clean(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

struct Target {
  std::string raw_path;
  std::string path;
  std::string query;
  bool has_query = false;
};

// Splits a target as the head parser does; false when its path does not
// decode (such a request never reaches the router).
bool split_target(std::string_view target, Target& t) {
  const size_t q = target.find('?');
  t.raw_path = target.substr(0, q);
  t.has_query = q != std::string_view::npos;
  t.query = t.has_query ? target.substr(q + 1) : std::string_view();
  return http::percent_decode(t.raw_path, t.path);
}

http::RouteDecision route(const http::Router& router, std::string_view method,
                          std::string_view target_text, const Target& t, bool asterisk) {
  http::Request request;
  request.method = method;
  request.target = target_text;
  request.raw_path = t.raw_path;
  request.path = t.path;
  request.query = t.query;
  request.has_query = t.has_query;
  return router.route(request, asterisk);
}

// A Location value that cannot end or split its header line, and that a
// client can send back in a request line: no control, space or non-ASCII
// byte.
bool header_safe(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  return true;
}

void check_redirect_body(std::string_view location) {
  const std::string body = http::redirect_body(location);
  constexpr std::string_view kHead = "<a href=\"";
  constexpr std::string_view kTail = "\">Moved Permanently</a>.\n\n";
  FUZZ_CHECK(body.size() >= kHead.size() + kTail.size());
  FUZZ_CHECK(body.compare(0, kHead.size(), kHead) == 0);
  FUZZ_CHECK(body.compare(body.size() - kTail.size(), kTail.size(), kTail) == 0);
  const std::string_view href =
      std::string_view(body).substr(kHead.size(), body.size() - kHead.size() - kTail.size());
  for (size_t i = 0; i < href.size(); ++i) {
    const char c = href[i];
    FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
    if (c == '&') {
      // Only as the start of a character reference.
      size_t j = i + 1;
      while (j < href.size() && j - i <= 8 &&
             (href[j] == '#' || (href[j] >= '0' && href[j] <= '9') ||
              (href[j] >= 'a' && href[j] <= 'z'))) {
        ++j;
      }
      FUZZ_CHECK(j > i + 1 && j < href.size() && href[j] == ';');
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string_view kMethods[] = {"GET", "HEAD", "POST", "OPTIONS"};
  const std::string_view method = kMethods[data[0] & 3];
  const bool asterisk = (data[0] & 4) != 0;
  const bool website = (data[0] & 8) == 0;
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  FUZZ_CHECK(http::clean_path(target) == reference_clean(target));
  check_redirect_body(target);
  FUZZ_CHECK(header_safe(http::escape_location(target)));

  // The table main registers, in its order.
  http::Router router;
  int routes = 0;
  if (website) {
    router.add("/static/");
    router.add("/");
    router.add("/count");
    routes = 3;
  }
  router.add("/usr/");
  ++routes;

  Target t;
  if (!split_target(target, t)) return 0;
  const http::RouteDecision d = route(router, method, target, t, asterisk);
  FUZZ_CHECK((d.kind == http::RouteDecision::Kind::kBadRequest) == asterisk);
  switch (d.kind) {
    case http::RouteDecision::Kind::kHandler:
      FUZZ_CHECK(d.route >= 0 && d.route < routes);
      break;
    case http::RouteDecision::Kind::kRedirect: {
      FUZZ_CHECK(!d.location.empty() && d.location[0] == '/');
      // The server sends the escaped form, in a header line and in the body.
      const std::string location = http::escape_location(d.location);
      FUZZ_CHECK(header_safe(location));
      check_redirect_body(location);
      // The client follows the redirect: that request is served as it is.
      // Not checked when the path holds escaped dots or slashes that make
      // the decoded path clean to other segments than the path as sent:
      // the trailing-slash redirect is built from the decoded path (so
      // /usr/%2e%2e/.. goes to "//", then to "/"), as the routing rules
      // say.
      std::string clean_raw_decoded;
      FUZZ_CHECK(http::percent_decode(http::clean_path(t.raw_path), clean_raw_decoded));
      if (clean_raw_decoded != http::clean_path(t.path)) break;
      Target next;
      FUZZ_CHECK(split_target(location, next));
      const http::RouteDecision again = route(router, method, location, next, false);
      FUZZ_CHECK(again.kind != http::RouteDecision::Kind::kRedirect);
      break;
    }
    case http::RouteDecision::Kind::kNotFound:
    case http::RouteDecision::Kind::kBadRequest:
      break;
  }
  return 0;
}
