// The route table: path patterns and the decision of which one serves a
// request, including the router's own redirects. Pure, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"

namespace chat_relay::http {

// Cleans a URL path the way the router does: empty becomes "/", a leading
// "/" is added, "." and ".." segments are resolved without climbing above the
// root, runs of "/" collapse, and a trailing "/" of the input is kept.
std::string clean_path(std::string_view path);

struct RouteDecision {
  enum class Kind {
    kHandler,     // route: index of the pattern that serves the request
    kRedirect,    // 301 to `location` (query already appended)
    kNotFound,    // the 404 reply
    kBadRequest,  // target "*": 400 without body
  };
  Kind kind = Kind::kNotFound;
  int route = -1;
  std::string location;
};

class Router {
 public:
  // A pattern ending in "/" matches itself and every path below it; any
  // other pattern matches only itself. Returns the route's index.
  int add(std::string pattern);

  // Decides for one request. Allocates nothing for a path that is already
  // clean and routes to a handler.
  RouteDecision route(const Request& request, bool asterisk) const;

 private:
  std::vector<std::string> patterns_;
};

// The Location value of a redirect: non-ASCII bytes percent-escaped.
std::string escape_location(std::string_view target);

// The HTML body of a GET redirect: <a href="TARGET">Moved Permanently</a>.\n\n
std::string redirect_body(std::string_view location);

}  // namespace chat_relay::http
