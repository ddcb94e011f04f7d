// The WebSocket endpoint: one session per client connected at /usr/NAME.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http_types.hpp"

namespace chat_relay {

// Upgrades the request, registers the client under its name, relays its
// messages until a read fails, then closes and unregisters it.
boost::asio::awaitable<void> HandleWebsocket(http::Exchange& exchange);

}  // namespace chat_relay
