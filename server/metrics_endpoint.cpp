#include "server/metrics_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server/console.hpp"
#include "server/http_connection.hpp"
#include "server/listener.hpp"
#include "server/metrics.hpp"
#include "server/process_figures.hpp"
#include "server/router.hpp"

namespace chat_relay::metrics {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Scrapers keep a connection or two open; anything past this many at once
// is closed as it is accepted, so a stray client cannot take the relay's
// descriptors through the metrics port.
constexpr int kMaxConnections = 16;
// After a failed accept (descriptors short, say), wait before the next.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// What the serving thread uses, for the rest of the process.
struct Endpoint {
  asio::io_context loop{1};
  tcp::acceptor acceptor{loop};
  http::Router router;
  std::vector<http::Handler> handlers;
  int open_connections = 0;  // on the serving thread only
};

asio::awaitable<void> serve_one(Endpoint& endpoint, tcp::socket socket, tcp::endpoint remote) {
  ++endpoint.open_connections;
  co_await http::serve_connection(http::AcceptedSocket(std::move(socket)), remote, endpoint.router,
                                  endpoint.handlers);
  --endpoint.open_connections;
}

asio::awaitable<void> accept_scrapers(Endpoint& endpoint) {
  asio::steady_timer pause(endpoint.loop);
  for (;;) {
    tcp::endpoint remote;
    auto [error, socket] = co_await endpoint.acceptor.async_accept(remote, use_nothrow);
    if (error) {
      pause.expires_after(kAcceptRetryDelay);
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    if (endpoint.open_connections >= kMaxConnections) continue;  // the socket closes here
    asio::co_spawn(endpoint.loop, serve_one(endpoint, std::move(socket), remote), asio::detached);
  }
}

std::string url_of(const tcp::endpoint& bound) {
  std::string host = bound.address().to_string();
  if (bound.address().is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(bound.port()) + std::string(kPath);
}

}  // namespace

std::optional<EndpointAddress> parse_endpoint_address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty()) return std::nullopt;
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return EndpointAddress{std::string(host), std::string(port)};
}

http::Handler metrics_handler() {
  return [](http::Exchange& exchange) -> asio::awaitable<void> {
    const http::Request& request = exchange.request();
    if (request.method != "GET" && !request.is_head()) {
      exchange.headers().set("Allow", "GET, HEAD");
      co_await exchange.reply_error(405, "Method Not Allowed");
      co_return;
    }
    std::string body = exposition(snapshot(), read_process_figures());
    exchange.headers().set("Content-Type", kContentType);
    exchange.headers().set("Cache-Control", "no-store");
    co_await exchange.reply(200, body);
  };
}

EndpointStart start_endpoint(std::string_view text) {
  std::optional<EndpointAddress> address = parse_endpoint_address(text);
  if (!address) return {"malformed address (HOST:PORT wanted)", {}};
  http::ResolvedPort port = http::resolve_port(address->port);
  if (port.error != http::PortError::kNone) {
    return {std::string(http::port_error_text(port.error)), {}};
  }
  // Made once and never destroyed: the serving thread runs until the
  // process ends.
  auto* endpoint = new Endpoint;
  // Every local address: one socket for IPv6 and IPv4 together where the
  // host has IPv6, as the public listener does.
  std::vector<tcp::endpoint> candidates;
  if (address->host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port.port)),
                  tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port.port))};
  } else {
    tcp::resolver resolver(endpoint->loop);
    boost::system::error_code ec;
    auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
    auto found = resolver.resolve(address->host, std::to_string(port.port), flags, ec);
    if (ec) {
      delete endpoint;
      return {http::failure_text("lookup " + address->host, ec), {}};
    }
    for (const auto& entry : found) candidates.push_back(entry.endpoint());
  }
  std::string failure = "lookup " + address->host + ": no address";
  for (const tcp::endpoint& candidate : candidates) {
    tcp::acceptor& acceptor = endpoint->acceptor;
    boost::system::error_code ec, ignored;
    acceptor.close(ignored);
    acceptor.open(candidate.protocol(), ec);
    if (ec) {
      failure = http::failure_text("socket", ec);
      continue;
    }
    if (address->host.empty()) acceptor.set_option(asio::ip::v6_only(false), ignored);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    // Accepted sockets inherit it: the HTTP core serves with Nagle's delay off.
    acceptor.set_option(tcp::no_delay(true), ignored);
    acceptor.bind(candidate, ec);
    if (ec) {
      failure = http::failure_text("bind", ec);
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      failure = http::failure_text("listen", ec);
      continue;
    }
    failure.clear();
    break;
  }
  if (!failure.empty()) {
    delete endpoint;
    return {std::move(failure), {}};
  }
  endpoint->router.add(std::string(kPath));
  endpoint->handlers.push_back(metrics_handler());
  boost::system::error_code ec;
  std::string url = url_of(endpoint->acceptor.local_endpoint(ec));
  asio::co_spawn(endpoint->loop, accept_scrapers(*endpoint), asio::detached);
  std::thread([endpoint] { endpoint->loop.run(); }).detach();
  return {{}, std::move(url)};
}

}  // namespace chat_relay::metrics
