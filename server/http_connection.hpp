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
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                                       const Router& router, const std::vector<Handler>& handlers);

}  // namespace chat_relay::http
