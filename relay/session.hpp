// The WebSocket endpoint: one session per client connected at /usr/NAME.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "relay/relay_step.hpp"
#include "server/http_types.hpp"

namespace chat_relay {

// Upgrades the request, registers the client under its name, relays its
// messages until a read fails, then closes and unregisters it.
boost::asio::awaitable<void> HandleWebsocket(http::Exchange& exchange, const RelayContext& relay);

// The handler of the "/usr/" route: HandleWebsocket with `relay`, which must
// outlive the server.
http::Handler websocket_handler(const RelayContext& relay);

}  // namespace chat_relay
