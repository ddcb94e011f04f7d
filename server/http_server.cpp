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

  // A few loops at a time accept, each for a turn, and serve what they
  // accepted (see AcceptTurns).
  auto start_serving = [this](asio::io_context& loop, AcceptedSocket socket,
                              const tcp::endpoint& remote) {
    auto task = serve_connection(std::move(socket), remote, router_, handlers_);
    asio::co_spawn(loop, std::move(task), asio::detached);
  };
  AcceptState state;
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
  std::vector<asio::io_context*> plain_loops;
  for (auto& loop : loops) plain_loops.push_back(loop.get());
  std::vector<std::unique_ptr<AcceptTurns>> turns;
  for (auto& acceptor : acceptors) {
    boost::system::error_code ec;
    acceptor->non_blocking(true, ec);
    tcp protocol = acceptor->local_endpoint(ec).protocol();
    // The listener leaves the first loop's reactor: from now on a loop
    // watches it only during its turns.
    int fd = acceptor->release(ec);
    if (ec) return {ServerStop::Kind::kListen, failure_text("listen", ec)};
    // Each listener's turns start on other loops.
    size_t first = turns.size() * accepting_at_once(loops.size());
    turns.push_back(std::make_unique<AcceptTurns>(fd, protocol, plain_loops, first, start_serving,
                                                  state, accepting_ended));
  }
  if (loops_ready_) loops_ready_(plain_loops);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
  {
    std::lock_guard lock(mutex_);
    for (auto& loop : loops) serving_.push_back(loop.get());
    for (auto& t : turns) listeners_.push_back(t->listener());
    accept_state_ = &state;
  }
  for (auto& t : turns) t->start();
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
  // kernel refuses new connections, and the poller of each loop that has a
  // turn sees the socket wake, so the turns end. The descriptor itself stays
  // open while those pollers may still have it registered.
  for (int fd : listeners_) ::shutdown(fd, SHUT_RD);
  for (asio::io_context* loop : serving_) asio::post(*loop, [] { stop_keep_alive(); });
}

void Server::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (asio::io_context* loop : serving_) loop->stop();
}

}  // namespace chat_relay::http
