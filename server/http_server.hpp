// The one HTTP/1.x server: a listener on every local address, as many event
// loops as the caller asks for, one coroutine per accepted connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"
#include "server/router.hpp"

namespace chat_relay::http {

// Why run() returned: the server has no orderly stop, so it returns only
// when it cannot serve. `reason` is lower-case errno-style text naming the
// step that failed, such as "bind: address already in use".
struct ServerStop {
  enum class Kind { kListen, kAccept };
  Kind kind = Kind::kListen;
  std::string reason;
};

class Server {
 public:
  explicit Server(std::vector<Route> routes);

  // Opens the listener on ":" + port (decimal, a service name, or empty for
  // a port the system picks) and serves until accepting fails for good, on
  // `loops` event loops, or on those that could be made when descriptors run
  // short. Returns at once (kListen) when the listener cannot be opened.
  ServerStop run(std::string_view port, unsigned loops);

  // Called once from run() with the event loops, before they start.
  using LoopsHook = std::function<void(const std::vector<boost::asio::io_context*>&)>;
  void on_loops_ready(LoopsHook hook) { loops_ready_ = std::move(hook); }

 private:
  Router router_;
  std::vector<Handler> handlers_;
  LoopsHook loops_ready_;
};

}  // namespace chat_relay::http
