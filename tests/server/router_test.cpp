/*
 * Checks how a request is turned into a handler, a redirect or an error, and the path and text
 * helpers behind the redirects. Table registers the patterns and remembers a name for each index;
 * route_target splits and decodes a target before routing it, and outcome turns the decision into
 * a short string that the case tables can compare. Most routing cases run against a table with the
 * website, one without it, or both. The remaining tests call the path cleaning, location escaping
 * and redirect body functions directly.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/http_parser.hpp"
#include "tests/server/allocation_counter.hpp"

namespace chat_relay::http {
namespace {

using Kind = RouteDecision::Kind;

// The route table as the program fills it, with each route's handler name
// at its index.
struct Table {
  Router router;
  std::vector<std::string> names;

  // With the website, "/" catches whatever no other pattern takes. Without it only "/usr/" is
  // left, so the same paths end in 404.
  explicit Table(bool website) {
    if (website) {
      add("/static/", "StaticFiles");
      add("/", "HomePage");
      add("/count", "TotalConnections");
    }
    add("/usr/", "HandleWebsocket");
  }
  void add(std::string pattern, std::string name) {
    // The index the router returns must equal the position the name is about to take, so this is
    // checked before the push. outcome uses that index to look the name up.
    EXPECT_EQ(router.add(std::move(pattern)), static_cast<int>(names.size()));
    names.push_back(std::move(name));
  }
};

// Splits `target` the way the server fills a Request and routes it.
RouteDecision route_target(const Router& router, std::string_view target,
                           std::string_view method = "GET") {
  Request request;
  request.method = method;
  request.target = target;
  size_t question = target.find('?');
  // Without a question mark the position is npos, and substr then takes the whole target.
  request.raw_path = target.substr(0, question);
  if (question != std::string_view::npos) {
    // The flag is kept apart from the text, so "/usr?" with an empty query differs from "/usr"
    // with none.
    request.has_query = true;
    request.query = target.substr(question + 1);
  }
  // The request carries both forms of the path: "/usr%2Falice" and "/usr/alice" decode alike, and
  // only the raw one tells them apart.
  std::string decoded;
  EXPECT_TRUE(percent_decode(request.raw_path, decoded));
  request.path = decoded;
  return router.route(request, false);
}

// "handler NAME", "301 LOCATION", "404" or "400".
std::string outcome(const Table& table, const RouteDecision& d) {
  switch (d.kind) {
    case Kind::kHandler:
      // An index outside the table becomes a readable mismatch instead of a read past the end of
      // names.
      if (d.route < 0 || d.route >= static_cast<int>(table.names.size())) return "bad index";
      return "handler " + table.names[static_cast<size_t>(d.route)];
    case Kind::kRedirect:
      return "301 " + d.location;
    case Kind::kNotFound:
      return "404";
    case Kind::kBadRequest:
      return "400";
  }
  // Reached only if the kind is none of the four above.
  return "?";
}

// Which table a case applies to: the one with the website, the one without it, or both with the
// same outcome.
enum class Mode { kOn, kOff, kEither };

struct RouteCase {
  std::string target;
  Mode mode;
  std::string expected;
};

TEST(Router, RequestPaths) {
  // Patterns ending in a slash match everything below them, the others only the exact path:
  // "/count/" therefore falls to HomePage. Cleaning does not ask whether the result exists, so
  // "/usr/../count" redirects to "/count" even where that has no route. "/usr/alice/.." cleans to
  // "/usr" but is sent straight to "/usr/", which spares the client a second redirect.
  const RouteCase cases[] = {
      {"/", Mode::kOff, "404"},
      {"/count", Mode::kOff, "404"},
      {"/static/app.js", Mode::kOff, "404"},
      {"/static", Mode::kOff, "404"},
      {"/usr/alice", Mode::kEither, "handler HandleWebsocket"},
      {"/usr", Mode::kEither, "301 /usr/"},
      {"/usr?a=1", Mode::kEither, "301 /usr/?a=1"},
      {"/static", Mode::kOn, "301 /static/"},
      {"/usr/../count", Mode::kEither, "301 /count"},
      {"//usr/alice", Mode::kEither, "301 /usr/alice"},
      {"/usr/./alice", Mode::kEither, "301 /usr/alice"},
      {"/usr/alice/", Mode::kEither, "handler HandleWebsocket"},
      {"/count/", Mode::kOn, "handler HomePage"},
      {"/COUNT", Mode::kOn, "handler HomePage"},
      {"/countx", Mode::kOn, "handler HomePage"},
      {"/count", Mode::kOn, "handler TotalConnections"},
      {"/u%73r/alice", Mode::kEither, "handler HandleWebsocket"},

      {"/", Mode::kOn, "handler HomePage"},
      {"/static/", Mode::kOn, "handler StaticFiles"},
      {"/static/css/app.css", Mode::kOn, "handler StaticFiles"},
      {"/usr/", Mode::kEither, "handler HandleWebsocket"},
      {"/count?x=1", Mode::kOn, "handler TotalConnections"},
      // The slash redirect goes to the decoded path.
      {"/u%73r", Mode::kEither, "301 /usr/"},
      {"/st%61tic?v=2", Mode::kOn, "301 /static/?v=2"},
      // ...and is decided before the clean-path redirect.
      {"/a/../usr?x=1", Mode::kEither, "301 /usr/?x=1"},
      {"/usr/alice/..", Mode::kEither, "301 /usr/"},
      // An escaped slash stays inside its segment.
      {"/usr%2Falice", Mode::kOn, "handler HomePage"},
      {"/usr%2Falice", Mode::kOff, "404"},
      {"/count%2F", Mode::kOn, "handler HomePage"},
      // Escaped dots are data, not path steps, so nothing is cleaned.
      {"/usr/%2E%2E/count", Mode::kEither, "handler HandleWebsocket"},
      {"/../../usr/alice?q", Mode::kEither, "301 /usr/alice?q"},
      {"//?q=1", Mode::kOn, "301 /?q=1"},
      {"/x//y/", Mode::kOff, "301 /x/y/"},
      {"/nowhere", Mode::kOff, "404"},
  };
  const Table on(true);
  const Table off(false);
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.target);
    // A kEither case passes this condition and the next, so it runs against both tables.
    if (c.mode != Mode::kOff) {
      EXPECT_EQ(outcome(on, route_target(on.router, c.target)), c.expected);
    }
    if (c.mode != Mode::kOn) {
      EXPECT_EQ(outcome(off, route_target(off.router, c.target)), c.expected);
    }
  }
}

TEST(Router, AsteriskConnectAndMethods) {
  const Table on(true);
  Request request;
  request.method = "PRI";
  request.target = request.raw_path = "*";
  EXPECT_EQ(on.router.route(request, true).kind, Kind::kBadRequest);

  // Nothing here serves tunnels.
  EXPECT_EQ(outcome(on, route_target(on.router, "example.com:443", "CONNECT")), "404");

  // The method plays no part in the choice.
  EXPECT_EQ(outcome(on, route_target(on.router, "/count", "DELETE")), "handler TotalConnections");
  // The slash redirect ignores the method as well: a POST gets the same 301 as a GET.
  EXPECT_EQ(outcome(on, route_target(on.router, "/usr", "POST")), "301 /usr/");
}

TEST(Router, CleanPathAllocatesNothing) {
  const Table on(true);
  Request request;
  request.method = "GET";
  // Longer than any string's inline buffer, so a copy would show.
  request.target = request.raw_path = request.path = "/usr/alice-with-a-long-name";
  // Created only once the table and the request are filled, so their own allocations stay out of
  // the count.
  testing::AllocationCounter allocations;
  RouteDecision decision = on.router.route(request, false);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(decision.kind, Kind::kHandler);
}

// The result always starts with a slash, and ".." at the root stays there. A trailing slash
// survives, but a final "." or ".." leaves none: "/a/b/.." gives "/a", "/a/b/../" gives "/a/".
// Names that merely contain dots, such as "..a", are ordinary segments, and percent escapes are
// not decoded.
TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//", "/"},
      {"/a//b///", "/a/b/"},
      {"/./", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../../a", "/a"},
      {"..", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/..a/b../.c/c.", "/..a/b../.c/c."},
      {"/%2E%2E/x", "/%2E%2E/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_path(in), out) << in;
}

TEST(RedirectText, LocationAndBody) {
  // Bytes outside ASCII are escaped one at a time, whether or not they form valid UTF-8: the two
  // bytes C3 A9 become %C3%A9, and a lone FF becomes %FF.
  EXPECT_EQ(escape_location("/usr/caf\xC3\xA9?q=\xFF"), "/usr/caf%C3%A9?q=%FF");
  // An escape already present stays as it is; escaping its percent sign again would turn %20 into
  // %2520 and change the target.
  EXPECT_EQ(escape_location("/a?b=c&d=%20#x"), "/a?b=c&d=%20#x");
  // A decoded path can carry CR, LF or space; none may reach the header raw.
  EXPECT_EQ(escape_location("/a\r\nSet-Cookie: x/"), "/a%0D%0ASet-Cookie:%20x/");

  EXPECT_EQ(redirect_body("/usr/"), "<a href=\"/usr/\">Moved Permanently</a>.\n\n");
  // The location goes into a quoted attribute, so quotes, angle brackets and ampersands become
  // entities; a raw quote would end the attribute early.
  EXPECT_EQ(redirect_body("/a?x=1&y=\"<'>\""),
            "<a href=\"/a?x=1&amp;y=&#34;&lt;&#39;&gt;&#34;\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace chat_relay::http
