// One accepted HTTP/1.x connection, served request after request on the
// loop it was given, until it closes or a handler takes the socket over.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <vector>

#include "server/http_types.hpp"
#include "server/router.hpp"

namespace chat_relay::http {

// Bytes of a request body that no handler reads which the server still
// drains to keep the connection alive; past this it closes the connection
// instead of reading on.
inline constexpr uint64_t kMaxDiscardedBody = 256 * 1024;

// Serves `socket`, a connection from `remote`, until it closes. The socket
// is expected to have TCP_NODELAY set already (accepted sockets inherit it
// from the listener). `router` and `handlers` belong to the server and
// outlive every connection.
// A graceful stop, on the calling event loop: its connections that wait for
// a next request are closed now, and every other one (an exchange under
// way, a head half read) closes once its reply is out, saying
// "Connection: close". Call on each loop.
void stop_keep_alive();

// HTTP connections served now on every loop; one handed over to a handler
// (a WebSocket upgrade) no longer counts.
size_t open_connections();

asio::awaitable<void> serve_connection(AcceptedSocket socket, asio::ip::tcp::endpoint remote,
                                       const Router& router, const std::vector<Handler>& handlers);

}  // namespace chat_relay::http
