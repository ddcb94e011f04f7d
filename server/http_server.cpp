#include "server/http_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <thread>

#include "server/http_connection.hpp"
#include "server/listener.hpp"

namespace chat_relay::http {

using asio::ip::tcp;
using tcp_socket = tcp::socket;

Server::Server(std::vector<Route> routes) {
  handlers_.reserve(routes.size());
  for (Route& route : routes) {
    router_.add(std::move(route.pattern));
    handlers_.push_back(std::move(route.handler));
  }
}

ServerStop Server::run(std::string_view port_text, unsigned loop_count) {
  ResolvedPort resolved = resolve_port(port_text);
  if (resolved.error != PortError::kNone) {
    return {ServerStop::Kind::kListen, std::string(port_error_text(resolved.error))};
  }
  loop_count = std::max(1u, loop_count);

  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < loop_count; ++i) {
    // Each loop needs a few descriptors of its own; with a tight descriptor
    // limit, run with the loops that could be made.
    try {
      auto loop = std::make_unique<asio::io_context>(1);
      // The poller is made on first use; make it now, while failing is
      // still harmless.
      tcp::socket probe(*loop);
      probe.open(tcp::v4());
      loops.push_back(std::move(loop));
    } catch (const boost::system::system_error& e) {
      if (loops.empty()) return {ServerStop::Kind::kListen, failure_text("event loop", e.code())};
      break;
    } catch (const std::exception& e) {
      if (loops.empty()) return {ServerStop::Kind::kListen, std::string("event loop: ") + e.what()};
      break;
    }
  }
  asio::io_context& main_loop = *loops[0];

  tcp::acceptor acceptor(main_loop);
  std::string listen_failure = open_listener(acceptor, static_cast<unsigned short>(resolved.port));
  if (!listen_failure.empty()) return {ServerStop::Kind::kListen, std::move(listen_failure)};

  if (loops_ready_) {
    std::vector<asio::io_context*> plain;
    for (auto& loop : loops) plain.push_back(loop.get());
    loops_ready_(plain);
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
  // Every loop accepts for itself, from the one listening socket (so a
  // second server still finds the port taken), and serves what it accepted:
  // no accepted socket crosses threads. Each loop's poller watches the same
  // descriptor, so accepting on all loops costs no descriptor of its own.
  std::vector<std::unique_ptr<SharedAcceptor>> shared;
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  for (size_t i = 1; i < loops.size(); ++i) {
    auto own = std::make_unique<SharedAcceptor>(*loops[i], acceptor, ec);
    // A loop whose poller cannot watch the listener only serves no new
    // connections; the others take them.
    if (!ec) shared.push_back(std::move(own));
  }
  auto start_serving = [this](asio::io_context& loop, tcp_socket socket,
                              const tcp::endpoint& remote) {
    auto task = serve_connection(std::move(socket), remote, router_, handlers_);
    asio::co_spawn(loop, std::move(task), asio::detached);
  };
  AcceptState state(1 + shared.size());
  auto accepting_ended = [&](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        state.stop(std::string("accept: ") + e.what());
      } catch (...) {
        state.stop("accept: unknown failure");
      }
    }
    // Accepting failed for good: the server stops, and so does the process.
    for (auto& loop : loops) loop->stop();
  };
  auto start_accepting = [&](tcp::acceptor& on, asio::io_context& loop, size_t index) {
    asio::co_spawn(loop, accept_connections(on, loop, index, start_serving, state),
                   accepting_ended);
  };
  start_accepting(acceptor, main_loop, 0);
  for (size_t i = 0; i < shared.size(); ++i) {
    start_accepting(shared[i]->acceptor(), shared[i]->loop(), i + 1);
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loops.size(); ++i) {
    threads.emplace_back([&loop = *loops[i]] { loop.run(); });
  }
  main_loop.run();
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  state.stop("accept: stopped");  // kept only if no loop gave a reason
  return {ServerStop::Kind::kAccept, state.stop_reason()};
}

}  // namespace chat_relay::http
