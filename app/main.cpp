// Entry point: reads the options, creates the registry (and the cluster in
// cluster mode), joins them to the route table's handlers and runs the
// server. The only place that knows every layer.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "app/features.hpp"
#include "app/memory_return.hpp"
#include "app/options.hpp"
#include "app/token_keys.hpp"
#include "cluster/cluster.hpp"
#include "relay/connection_registry.hpp"
#include "relay/relay_step.hpp"
#include "relay/session.hpp"
#include "server/console.hpp"
#include "server/http_connection.hpp"
#include "server/http_server.hpp"
#include "server/metrics.hpp"
#include "server/metrics_endpoint.hpp"
#include "website/routes.hpp"

namespace {
// Not 2, which means an option error.
constexpr int kServerStoppedStatus = 1;
// The web directory, relative to the working directory: the home page is
// its index.html, and "/static/" serves the tree below it.
constexpr std::string_view kWebRoot = "page";
constexpr int kDrainedStatus = 0;
// How long a drain gives NATS to take this node's releases before it closes
// its clients: they must not wait behind a NATS server that is away.
constexpr std::chrono::milliseconds kReleaseLimit{1000};
// How often a drain looks whether everyone has gone.
constexpr std::chrono::milliseconds kDrainPoll{10};
// How long a drain that ran out of time waits for the loops to write the
// console lines they hold.
constexpr std::chrono::milliseconds kFlushLimit{200};

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A graceful stop on SIGTERM or SIGINT, when CHAT_RELAY_DRAIN_SECONDS is
// set: the listener closes, this node's names go first (cluster mode), every
// client is told "going away", and the process ends once they have all gone
// or the time is up. A second signal ends it at once, by its default action.
class Drain {
 public:
  Drain(std::chrono::seconds limit, chat_relay::http::Server& server, chat_relay::Cluster* cluster)
      : limit_(limit), server_(server), cluster_(cluster) {}

  // Installs the signal handling on the first loop; before the loops run.
  void arm(const std::vector<boost::asio::io_context*>& loops) {
    loops_ = loops;
    signals_.emplace(*loops.front(), SIGTERM, SIGINT);
    timer_.emplace(*loops.front());
    signals_->async_wait([this](const boost::system::error_code& ec, int signal) {
      if (!ec) begin(signal);
    });
  }

 private:
  void begin(int) {
    using namespace chat_relay;
    deadline_ = std::chrono::steady_clock::now() + limit_;
    signals_->async_wait([](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      ::signal(signal, SIG_DFL);
      ::raise(signal);
    });
    server_.stop_accepting();
    if (cluster_ != nullptr) cluster_->release_names(kReleaseLimit);
    for (boost::asio::io_context* loop : loops_) {
      boost::asio::post(*loop, [] { close_sessions_going_away(); });
    }
    poll();
  }

  void poll() {
    using namespace chat_relay;
    if (live_sessions() == 0 && http::open_connections() == 0) {
      server_.stop();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
      end_with_lines_out();
      return;
    }
    timer_->expires_after(kDrainPoll);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) poll();
    });
  }

  // Clients that never answered still have sessions on every loop; tearing
  // the loops down under them would gain nothing. But a loop may still hold
  // console lines of its turn, written at the turn's end: each loop writes
  // them out first (one that does not get to it within kFlushLimit is not
  // waited for), then the process ends.
  void end_with_lines_out() {
    auto left = std::make_shared<std::atomic<size_t>>(loops_.size());
    for (boost::asio::io_context* loop : loops_) {
      boost::asio::post(*loop, [left] {
        chat_relay::console::flush_held();
        left->fetch_sub(1, std::memory_order_acq_rel);
      });
    }
    wait_for_lines(std::move(left), std::chrono::steady_clock::now() + kFlushLimit);
  }

  void wait_for_lines(std::shared_ptr<std::atomic<size_t>> left,
                      std::chrono::steady_clock::time_point limit) {
    if (left->load(std::memory_order_acquire) == 0 || std::chrono::steady_clock::now() >= limit) {
      chat_relay::console::flush_held();
      std::_Exit(kDrainedStatus);
    }
    timer_->expires_after(std::chrono::milliseconds(1));
    auto again = [this, left = std::move(left), limit](const boost::system::error_code& ec) {
      if (!ec) wait_for_lines(left, limit);
    };
    timer_->async_wait(std::move(again));
  }

  std::chrono::seconds limit_;
  chat_relay::http::Server& server_;
  chat_relay::Cluster* cluster_;
  std::vector<boost::asio::io_context*> loops_;
  std::optional<boost::asio::signal_set> signals_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace chat_relay;
  // A peer that goes away must make a write fail with EPIPE, not end the
  // process; the same for a console whose reader has gone.
  ::signal(SIGPIPE, SIG_IGN);
  set_allocator_limits();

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
  // Signed names: a server told to check them that has no usable key
  // refuses to start rather than run open.
  static const TokenKeysSetting token_keys = token_keys_setting(
      std::getenv("CHAT_RELAY_TOKEN_KEYS"), std::getenv("CHAT_RELAY_TOKEN_KEYS_FILE"));
  if (!token_keys.error.empty()) {
    console::log_error({token_keys.error});
    return kServerStoppedStatus;
  }
  static const SignedNames signed_names{token_keys.keys};

  // Deployment settings, read once at start.
  DrainSetting drain = parse_drain_seconds(env_value("CHAT_RELAY_DRAIN_SECONDS"));
  if (!drain.error.empty()) {
    console::log_error({drain.error});
    return kServerStoppedStatus;
  }
  // The cluster reads it itself when it creates the names' bucket.
  ReplicasSetting replicas = parse_nats_replicas(env_value("CHAT_RELAY_NATS_REPLICAS"));
  if (!replicas.error.empty()) {
    console::log_error({replicas.error});
    return kServerStoppedStatus;
  }
  const char* host_value = env_value("CHAT_RELAY_HOST");
  std::string_view host = host_value != nullptr ? host_value : "";
  if (std::string features = features_line(env_value); !features.empty()) {
    console::log_error({features});
  }

  // The metrics endpoint is a deployment setting too. An operator who asked
  // for it is told at once when it cannot be served, before any client
  // comes to depend on this process.
  if (const char* address = env_value("CHAT_RELAY_METRICS")) {
    metrics::enable();
    metrics::EndpointStart metrics_endpoint = metrics::start_endpoint(address);
    if (!metrics_endpoint.error.empty()) {
      console::log_error(
          {"cannot serve metrics on ", quoted(address), ": ", metrics_endpoint.error});
      return kServerStoppedStatus;
    }
    console::log_error({"serving metrics at ", metrics_endpoint.url});
  }

  console::write_out({"\nserver started at port : ", options.port, " \n"});
  console::write_out({"Website mode : ", options.website ? "true" : "false"});

  // Static, not on main's stack: the event loops' threads (and the
  // cluster's) may still use them while the process ends. The cluster is
  // never destroyed, as its threads never stop.
  static ConnectionRegistry registry;
  static Cluster* cluster = nullptr;
  // Cluster mode is a deployment setting, not an option.
  if (const char* nats = env_value("CHAT_RELAY_NATS")) {
    cluster = new Cluster(nats, registry);
    registry.set_observer(cluster);
  }
  static const RelayContext relay{registry, cluster};

  std::vector<http::Route> routes;
  if (options.website) {
    auto count = []() -> size_t {
      return cluster != nullptr ? cluster->count() : registry.Count();
    };
    routes = website_routes({std::string(kWebRoot), count});
  }
  routes.push_back(
      {"/usr/", websocket_handler(relay, token_keys.enabled ? &signed_names : nullptr)});

  // One event loop per processor this process may run on (taskset and
  // cpusets included), else per hardware thread.
  unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    loops = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  http::Server server(std::move(routes));
  // Never destroyed, like the cluster: its signal set and timer belong to
  // the first loop, which run() destroys before it returns.
  static Drain* graceful = nullptr;
  if (drain.seconds > 0) graceful = new Drain(std::chrono::seconds(drain.seconds), server, cluster);
  auto loops_ready = [](const std::vector<boost::asio::io_context*>& event_loops) {
    metrics::set_event_loops(static_cast<unsigned>(event_loops.size()));
    // Local connections only: what this process's heaps hold.
    return_memory_as_connections_leave(event_loops, [] { return registry.Count(); });
    if (cluster != nullptr) cluster->attach_loops(event_loops);
    if (graceful) graceful->arm(event_loops);
  };
  server.on_loops_ready(loops_ready);
  // The server returns when it cannot serve, or after a drain. The start-up
  // texts are already out (scripts read them); the reason goes to standard
  // error and the status tells a supervisor that the relay is not serving.
  http::ServerStop stop = server.run(host, options.port, loops);
  // The other loops' threads wrote what they held as they ended; this
  // thread ran the first loop, whose last turn may have been cut short by
  // the stop before its lines went out.
  console::flush_held();
  if (stop.kind == http::ServerStop::Kind::kStopped) {
    // See below: the cluster's threads still run.
    if (cluster != nullptr) std::_Exit(kDrainedStatus);
    return kDrainedStatus;
  }
  if (stop.kind == http::ServerStop::Kind::kListen && host.empty()) {
    console::log_error({"cannot listen on port ", quoted(options.port), ": ", stop.reason});
  } else if (stop.kind == http::ServerStop::Kind::kListen) {
    console::log_error({"cannot listen on host ", quoted(host), " port ", quoted(options.port),
                        ": ", stop.reason});
  } else {
    console::log_error({"accept failed: ", stop.reason});
  }
  if (cluster != nullptr) {
    // The cluster's threads, and the NATS client's own, still run and use
    // the registry and the cluster: the static objects must not be destroyed
    // under them. Stopping them in order would need the event loops too,
    // which the lanes' NATS connections poll through and which run() has
    // destroyed already. Nothing is left to flush (the loops' lines are out,
    // see above), and the other nodes see this node end as they see any node die, by its
    // heartbeats stopping: end the process here, as a signal would.
    std::_Exit(kServerStoppedStatus);
  }
  return kServerStoppedStatus;
}
