// The WebSocket endpoint: one session per client connected at /usr/NAME.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "relay/relay_step.hpp"
#include "relay/token.hpp"
#include "server/http_types.hpp"

namespace chat_relay {

// The keys that sign names: with them, an upgrade must carry a token for
// its name signed by one of them (see token.hpp).
struct SignedNames {
  std::vector<std::string> keys;
};

// Upgrades the request, registers the client under its name, relays its
// messages until a read fails, then closes and unregisters it. With
// `signed_names`, a request whose token is refused gets the failure reply
// of status 403 and is not registered.
boost::asio::awaitable<void> HandleWebsocket(http::Exchange& exchange, const RelayContext& relay,
                                             const SignedNames* signed_names = nullptr);

// Relays the messages of `connection`, registered as `name`, until a read
// fails; then closes the connection and unregisters the name, in that order.
// Returns at once: the session runs on the connection's loop, and between
// messages it holds no coroutine, only a readability wait. `remote_address`
// names the client if the session fails unexpectedly. HandleWebsocket
// starts it once the client is registered; call it on the connection's loop.
void start_session(std::shared_ptr<WebSocketConnection> connection, std::string name,
                   std::string remote_address, const RelayContext& relay);

// A graceful stop, on the calling event loop: every session of this loop,
// and every one that starts on it from now on, is sent a close frame 1001
// "going away". Each then ends as any session does once its client answers
// with a close frame of its own (or its stream ends), with the usual console
// lines. Call on each loop.
void close_sessions_going_away();

// Sessions running now, on every loop: those still to end.
size_t live_sessions();

// The handler of the "/usr/" route: HandleWebsocket with `relay` and
// `signed_names` (null: any client may take any name), which must outlive
// the server.
http::Handler websocket_handler(const RelayContext& relay,
                                const SignedNames* signed_names = nullptr);

}  // namespace chat_relay
