// The one HTTP/1.x server: a listener on every local address, as many event
// loops as the caller asks for, one coroutine per accepted connection.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"
#include "server/router.hpp"

namespace chat_relay::http {

// Why run() returned: it cannot serve (kListen, kAccept), or stop() was
// called after a graceful stop (kStopped). `reason` is lower-case
// errno-style text naming the step that failed, such as "bind: address
// already in use".
struct ServerStop {
  enum class Kind { kListen, kAccept, kStopped };
  Kind kind = Kind::kListen;
  std::string reason;
};

class AcceptState;

class Server {
 public:
  explicit Server(std::vector<Route> routes);

  // Opens the listener on `host` (empty: every local address; else every
  // address it stands for, see resolve_host) and the port text (decimal, a
  // service name, or empty for a port the system picks), and serves until
  // accepting fails for good or stop() is called, on `loops` event loops,
  // or on those that could be made when descriptors run short. Returns at
  // once (kListen) when the listener cannot be opened.
  ServerStop run(std::string_view host, std::string_view port, unsigned loops);

  // The first step of a graceful stop, from any thread while run() serves:
  // the listening sockets stop at once (a new connection is refused), every
  // connection waiting for its next request is closed, and one in the middle
  // of an exchange closes once it has been answered. Handed-over connections
  // are the taker's business. run() goes on until stop().
  void stop_accepting();
  // Ends run() (kStopped), from any thread; connections still open are cut.
  void stop();

  // Called once from run() with the event loops, before they start.
  using LoopsHook = std::function<void(const std::vector<boost::asio::io_context*>&)>;
  void on_loops_ready(LoopsHook hook) { loops_ready_ = std::move(hook); }

 private:
  Router router_;
  std::vector<Handler> handlers_;
  LoopsHook loops_ready_;

  // While run() serves (guarded by mutex_): what stop_accepting() and
  // stop() act on.
  std::mutex mutex_;
  std::vector<asio::io_context*> serving_;
  std::vector<int> listeners_;
  AcceptState* accept_state_ = nullptr;
  bool stopped_ = false;
};

}  // namespace chat_relay::http
