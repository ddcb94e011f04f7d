// The listening socket, the loop that accepts on it, and the port text
// the listener is opened on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"

namespace chat_relay::http {

enum class PortError { kNone, kOutOfRange, kUnknown, kMalformed };

struct ResolvedPort {
  int port = 0;  // 0 lets the system pick
  PortError error = PortError::kNone;
};

// Resolves the port text the way the listen address is read: a decimal
// number 0-65535 (a leading sign allowed; a negative number is out of
// range), or a TCP service name. A text holding ':' would make the address
// ":" + text carry a second colon, so it is malformed rather than unknown.
ResolvedPort resolve_port(std::string_view text);

// The reason text run() gives for a port that does not resolve.
std::string_view port_error_text(PortError error);

// "bind: address already in use": the failed step and the system's text
// for the error, as run() gives it in a ServerStop.
std::string failure_text(std::string_view step, const boost::system::error_code& ec);

// Opens `acceptor` on `port` (0: one the system picks) of every local
// address. Returns why it could not, such as "bind: address already in
// use", or an empty text once it listens.
std::string open_listener(asio::ip::tcp::acceptor& acceptor, unsigned short port);

// Starts serving one accepted connection on the loop it was accepted for.
using ServeAccepted = std::function<void(asio::io_context&, asio::ip::tcp::socket)>;

// Accepts on `acceptor` until accepting fails for good, handing the
// connections to the `loops` in turn; waits and retries after a temporary
// failure such as running out of descriptors. Sets `stop_reason` to why it
// ended; every reference must outlive the coroutine.
asio::awaitable<void> accept_connections(
    asio::ip::tcp::acceptor& acceptor, const std::vector<std::unique_ptr<asio::io_context>>& loops,
    ServeAccepted serve, std::string& stop_reason);

}  // namespace chat_relay::http
