// Entry point: reads the options, fills the route table and runs the server.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "app/options.hpp"
#include "cluster/cluster.hpp"
#include "relay/session.hpp"
#include "server/console.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "website/routes.hpp"

namespace {
// Not 2, which means an option error.
constexpr int kServerStoppedStatus = 1;
}  // namespace

int main(int argc, char** argv) {
  using namespace chat_relay;
  // A peer that goes away must make a write fail with EPIPE, not end the
  // process; the same for a console whose reader has gone.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  OptionsResult parsed = parse_options(args, argc > 0 ? argv[0] : "chat-relay");
  if (parsed.kind != OptionsResult::Kind::kRun) {
    std::string_view text = parsed.error_output;
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n <= 0) break;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return parsed.exit_status;
  }
  const Options& options = parsed.options;

  http::Router router;
  std::vector<http::Handler> handlers;
  auto add_route = [&](std::string pattern, http::Handler handler) {
    router.add(std::move(pattern));
    handlers.push_back(handler);
  };
  if (options.website) {
    add_route("/static/", &StaticFiles);
    add_route("/", &HomePage);
    add_route("/count", &TotalConnections);
  }
  add_route("/usr/", &HandleWebsocket);

  console::write_out({"\nserver started at port : ", options.port, " \n"});
  console::write_out({"Website mode : ", options.website ? "true" : "false"});

  // Cluster mode is a deployment setting, not an option.
  if (const char* nats = std::getenv("CHAT_RELAY_NATS"); nats != nullptr && *nats != '\0') {
    start_cluster(nats);
  }

  // One event loop per processor this process may run on (taskset and
  // cpusets included), else per hardware thread.
  unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    loops = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  http::Server server(std::move(router), std::move(handlers));
  if (Cluster* c = cluster()) {
    auto attach = [c](const std::vector<boost::asio::io_context*>& event_loops) {
      c->attach_loops(event_loops);
    };
    server.on_loops_ready(attach);
  }
  // The server returns only when it cannot serve. The start-up texts are
  // already out (scripts read them); the reason goes to standard error and
  // the status tells a supervisor that the relay is not serving.
  http::ServerStop stop = server.run(options.port, loops);
  if (stop.kind == http::ServerStop::Kind::kListen) {
    console::log_error({"cannot listen on port ", quoted(options.port), ": ", stop.reason});
  } else {
    console::log_error({"accept failed: ", stop.reason});
  }
  return kServerStoppedStatus;
}
