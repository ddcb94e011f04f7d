// The website's three HTTP handlers: the home page, the static files of the
// web directory, and the connection count.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"

namespace chat_relay {

// "/": the file WEB_ROOT/index.html for every path it receives.
boost::asio::awaitable<void> HomePage(http::Exchange& ex, std::string_view web_root);

// "/static/": the tree under `web_root`, the prefix taken off the request path.
boost::asio::awaitable<void> StaticFiles(http::Exchange& ex, std::string_view web_root);

// "/count": {"no":N} with N = `count`, the number of live connections, for
// every method.
boost::asio::awaitable<void> TotalConnections(http::Exchange& ex, size_t count);

// What the website's handlers are given: the directory its files come from
// and where the live connections are counted (this node's registry, or the
// whole cluster).
struct WebsiteContext {
  std::string web_root;
  std::function<size_t()> connection_count;
};

// The website's routes in the order the router takes them: "/static/", "/"
// and "/count".
std::vector<http::Route> website_routes(WebsiteContext context);

}  // namespace chat_relay
