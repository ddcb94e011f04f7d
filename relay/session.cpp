#include "relay/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "relay/connection_registry.hpp"
#include "relay/relay_step.hpp"
#include "server/console.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"
#include "websocket/tcp_transport.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPrefix = "/usr/";

// Messages a session handles in a row, without waiting, before it lets the
// other connections of its loop run.
constexpr int kMessagesBeforeYield = 16;

void upgrade_error(std::string_view name) {
  console::write_out({"Upgrade Error for ", console::escaped(name), " : \n"});
}

asio::awaitable<void> failure_reply(http::Exchange& exchange, int status) {
  http::ResponseHeaders& headers = exchange.headers();
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Sec-Websocket-Version", "13");
  std::string body(http::reason_phrase(status));
  body.push_back('\n');
  co_await exchange.reply(status, body);
}

// Closes the connection and removes the name on every way out of the relay
// loop, an escaping exception included.
struct SessionCleanup {
  std::shared_ptr<WebSocketConnection> connection;
  std::string_view name;
  ConnectionRegistry& registry;
  ~SessionCleanup() {
    connection->close();
    registry.Unregister(name, connection.get());
  }
};

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<WebSocketConnection> connection, std::string name,
                                  const RelayContext& relay) {
  SessionCleanup cleanup{connection, name, relay.registry};
  JsonResponse scratch;
  int without_waiting = 0;
  for (;;) {
    if (++without_waiting == kMessagesBeforeYield) {
      // A client whose socket always has more must not keep the loop from
      // the other connections on it. (Before prefetch: its bytes sit in the
      // loop's buffer until read_message takes them.)
      without_waiting = 0;
      co_await asio::post(asio::use_awaitable);
    }
    if (!connection->prefetch()) {
      without_waiting = 0;
      co_await connection->wait_readable();
    }
    if (!co_await Receive_and_forward(connection, name, scratch, relay)) break;
    console::write_out({"forwarded\n"});
  }
  console::write_out({"error while forwarding\n"});
}

asio::awaitable<void> HandleWebsocket(http::Exchange& exchange, const RelayContext& relay) {
  std::string_view path = exchange.request().path;
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  // The request's views die with the HTTP side of the connection.
  std::string name(path);
  std::string remote_address(exchange.request().remote_address);

  ws::HandshakeCheck check = ws::check_handshake(exchange.request());
  if (check.status != 0) {
    co_await failure_reply(exchange, check.status);
    upgrade_error(name);
    co_return;
  }
  // The connection cannot be taken once a reply has been started or the
  // connection handed over already; either way no reply of ours can follow.
  std::optional<http::TakenConnection> taken = exchange.take_connection();
  if (!taken) {
    upgrade_error(name);
    co_return;
  }
  boost::system::error_code ignored;
  if (!taken->leftover.empty()) {
    // The client did not wait for the reply: no WebSocket client does that.
    taken->socket.close(ignored);
    upgrade_error(name);
    co_return;
  }
  std::string reply = ws::switching_protocols_reply(check.accept);
  auto [write_error, written] = co_await asio::async_write(taken->socket, asio::buffer(reply),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) {
    taken->socket.close(ignored);
    upgrade_error(name);
    co_return;
  }
  std::string().swap(reply);

  auto connection = make_connection<TcpTransport>(std::move(taken->socket));
  taken.reset();
  relay.registry.Register(name, connection);
  // The session goes on in a coroutine of its own on the same loop, so the
  // HTTP side's frames and buffers are freed for the life of the session.
  auto session = run_session(connection, std::move(name), relay);
  auto report = [remote = remote_address](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      console::log_error({"http: panic serving ", remote, ": ", console::escaped(e.what())});
    } catch (...) {
      console::log_error({"http: panic serving ", remote, ": unknown failure"});
    }
  };
  asio::co_spawn(connection->executor(), std::move(session), std::move(report));
}

http::Handler websocket_handler(const RelayContext& relay) {
  return [&relay](http::Exchange& exchange) { return HandleWebsocket(exchange, relay); };
}

}  // namespace chat_relay
