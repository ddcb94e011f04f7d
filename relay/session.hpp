// The WebSocket endpoint: one session per client connected at /usr/NAME.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "relay/relay_step.hpp"
#include "server/http_types.hpp"

namespace chat_relay {

// Upgrades the request, registers the client under its name, relays its
// messages until a read fails, then closes and unregisters it.
boost::asio::awaitable<void> HandleWebsocket(http::Exchange& exchange, const RelayContext& relay);

// Relays the messages of `connection`, registered as `name`, until a read
// fails; then closes the connection and unregisters the name, in that order.
// HandleWebsocket runs it once the client is registered.
boost::asio::awaitable<void> run_session(std::shared_ptr<WebSocketConnection> connection,
                                         std::string name, const RelayContext& relay);

// The handler of the "/usr/" route: HandleWebsocket with `relay`, which must
// outlive the server.
http::Handler websocket_handler(const RelayContext& relay);

}  // namespace chat_relay
