// The website's three HTTP handlers: the home page, the static files of the
// web directory, and the connection count.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http_types.hpp"

namespace chat_relay {

// "/": the file page/index.html for every path it receives.
boost::asio::awaitable<void> HomePage(http::Exchange& ex);

// "/static/": the tree under ./page, the prefix taken off the request path.
boost::asio::awaitable<void> StaticFiles(http::Exchange& ex);

// "/count": {"no":N} with the number of live connections, for every method.
boost::asio::awaitable<void> TotalConnections(http::Exchange& ex);

}  // namespace chat_relay
