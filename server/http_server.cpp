#include "server/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include "server/http_connection.hpp"
#include "server/listener.hpp"

namespace chat_relay::http {

using asio::ip::tcp;

Server::Server(std::vector<Route> routes) {
  handlers_.reserve(routes.size());
  for (Route& route : routes) {
    router_.add(std::move(route.pattern));
    handlers_.push_back(std::move(route.handler));
  }
}

ServerStop Server::run(std::string_view host, std::string_view port_text, unsigned loop_count) {
  ResolvedPort resolved = resolve_port(port_text);
  if (resolved.error != PortError::kNone) {
    return {ServerStop::Kind::kListen, std::string(port_error_text(resolved.error))};
  }
  std::vector<asio::ip::address> addresses;
  if (!host.empty()) {
    HostAddresses found = resolve_host(host);
    if (!found.error.empty()) return {ServerStop::Kind::kListen, std::move(found.error)};
    addresses = std::move(found.addresses);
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

  // One listening socket, or one per address of the host.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  auto port16 = static_cast<unsigned short>(resolved.port);
  if (addresses.empty()) {
    acceptors.push_back(std::make_unique<tcp::acceptor>(main_loop));
    std::string failure = open_listener(*acceptors.back(), port16);
    if (!failure.empty()) return {ServerStop::Kind::kListen, std::move(failure)};
  }
  for (const asio::ip::address& address : addresses) {
    acceptors.push_back(std::make_unique<tcp::acceptor>(main_loop));
    std::string failure = open_listener(*acceptors.back(), tcp::endpoint(address, port16));
    if (!failure.empty()) {
      // Of several addresses, say which one failed.
      if (addresses.size() > 1) {
        std::string at = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        failure.insert(failure.find(':'), " " + at + ":" + std::to_string(port16));
      }
      return {ServerStop::Kind::kListen, std::move(failure)};
    }
    // Port 0: the system's pick for the first address serves them all.
    if (port16 == 0) port16 = acceptors.front()->local_endpoint().port();
  }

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
  struct Accepting {
    tcp::acceptor* acceptor;
    asio::io_context* loop;
    size_t index;
  };
  std::vector<Accepting> accepting;
  std::vector<std::unique_ptr<SharedAcceptor>> shared;
  // Each accepting loop's number in the AcceptState, the same for all of
  // its listeners: the share of new connections is counted per loop.
  std::vector<size_t> number(loops.size(), SIZE_MAX);
  size_t accepting_loops = 1;
  number[0] = 0;
  for (auto& acceptor : acceptors) {
    boost::system::error_code ec;
    acceptor->non_blocking(true, ec);
    accepting.push_back({acceptor.get(), &main_loop, 0});
    for (size_t i = 1; i < loops.size(); ++i) {
      auto own = std::make_unique<SharedAcceptor>(*loops[i], *acceptor, ec);
      // A loop whose poller cannot watch the listener only serves no new
      // connections; the others take them.
      if (ec) continue;
      if (number[i] == SIZE_MAX) number[i] = accepting_loops++;
      accepting.push_back({&own->acceptor(), loops[i].get(), number[i]});
      shared.push_back(std::move(own));
    }
  }
  auto start_serving = [this](asio::io_context& loop, AcceptedSocket socket,
                              const tcp::endpoint& remote) {
    auto task = serve_connection(std::move(socket), remote, router_, handlers_);
    asio::co_spawn(loop, std::move(task), asio::detached);
  };
  AcceptState state(accepting_loops);
  {
    std::lock_guard lock(mutex_);
    for (auto& loop : loops) serving_.push_back(loop.get());
    for (auto& acceptor : acceptors) listeners_.push_back(acceptor->native_handle());
    accept_state_ = &state;
  }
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
    // A graceful stop ends accepting only; stop() ends the rest.
    if (state.stopping() && !failure) return;
    // Accepting failed for good: the server stops, and so does the process.
    for (auto& loop : loops) loop->stop();
  };
  for (const Accepting& a : accepting) {
    asio::co_spawn(*a.loop, accept_connections(*a.acceptor, *a.loop, a.index, start_serving, state),
                   accepting_ended);
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loops.size(); ++i) {
    threads.emplace_back([&loop = *loops[i]] { loop.run(); });
  }
  main_loop.run();
  {
    std::lock_guard lock(mutex_);
    serving_.clear();
    listeners_.clear();
    accept_state_ = nullptr;
  }
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = stopped_;
  }
  if (stopped) return {ServerStop::Kind::kStopped, {}};
  state.stop("accept: stopped");  // kept only if no loop gave a reason
  return {ServerStop::Kind::kAccept, state.stop_reason()};
}

void Server::stop_accepting() {
  std::lock_guard lock(mutex_);
  if (accept_state_ == nullptr || accept_state_->stopping()) return;
  accept_state_->stop_accepting();
  // shutdown(2) of a listening socket ends its listening state at once: the
  // kernel refuses new connections, and every loop's poller sees the socket
  // wake, so each accepting coroutine ends. The descriptor itself stays
  // open, as the other loops' pollers still have it registered.
  for (int fd : listeners_) ::shutdown(fd, SHUT_RD);
  for (asio::io_context* loop : serving_) asio::post(*loop, [] { stop_keep_alive(); });
}

void Server::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (asio::io_context* loop : serving_) loop->stop();
}

}  // namespace chat_relay::http
