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
// Returns at once: the session runs on the connection's loop, and between
// messages it holds no coroutine, only a readability wait. `remote_address`
// names the client if the session fails unexpectedly. HandleWebsocket
// starts it once the client is registered; call it on the connection's loop.
void start_session(std::shared_ptr<WebSocketConnection> connection, std::string name,
                   std::string remote_address, const RelayContext& relay);

// The handler of the "/usr/" route: HandleWebsocket with `relay`, which must
// outlive the server.
http::Handler websocket_handler(const RelayContext& relay);

}  // namespace chat_relay
