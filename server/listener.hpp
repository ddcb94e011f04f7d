// The listening socket, the loops that accept on it, and the port text
// the listener is opened on.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

// Opens `acceptor` on one address only; an IPv6 address takes no IPv4
// connections. Returns why it could not, or an empty text.
std::string open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at);

struct HostAddresses {
  std::vector<asio::ip::address> addresses;  // in the resolver's order, no repeats
  std::string error;                         // "lookup: ..." when there are none
};

// The addresses a listen host stands for: an IPv4 or IPv6 literal (also in
// brackets, "[::1]", as URLs write it), or a host name with every address
// the resolver gives it ("localhost" is usually ::1 and 127.0.0.1).
HostAddresses resolve_host(std::string_view host);

// The listening socket as another loop sees it: the owner's descriptor,
// registered with this loop's poller too, so that loop can accept from it
// without a descriptor of its own. Never closes the descriptor; the owner
// must outlive it.
class SharedAcceptor {
 public:
  // Check `ec`: when set, this loop cannot watch the listener.
  SharedAcceptor(asio::io_context& loop, asio::ip::tcp::acceptor& owner,
                 boost::system::error_code& ec);
  ~SharedAcceptor();
  SharedAcceptor(const SharedAcceptor&) = delete;
  SharedAcceptor& operator=(const SharedAcceptor&) = delete;

  asio::io_context& loop() { return loop_; }
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

 private:
  asio::io_context& loop_;
  asio::ip::tcp::acceptor acceptor_;
};

// Starts serving one accepted connection, from `remote`, on `loop`: the
// loop that accepted it, so no accepted socket crosses threads.
using ServeAccepted = std::function<void(asio::io_context& loop, AcceptedSocket,
                                         const asio::ip::tcp::endpoint& remote)>;

// What the accepting loops share: how many connections each has taken, so
// that a burst is spread over them; the back-off after a temporary failure
// (one delay for all, so a shortage of descriptors is logged and waited out
// as one); and why accepting ended. Thread-safe.
class AcceptState {
 public:
  using Clock = std::chrono::steady_clock;

  // For `loops` accepting loops, numbered from 0.
  explicit AcceptState(size_t loops = 1) : taken_(std::max<size_t>(loops, 1)) {}

  // Loop `loop` took a connection. Returns whether it has now taken more
  // than its share: more than a few beyond the loop that has taken fewest.
  bool took(size_t loop);
  // The fewest connections any loop has taken.
  uint64_t fewest() const;

  // After a temporary failure: when to try again, and whether the caller
  // started a new delay (and so logs it) rather than joining the current one.
  struct Retry {
    Clock::time_point at;
    std::chrono::milliseconds delay;
    bool announce = false;
  };
  Retry back_off();
  // A connection was accepted: the next failure starts from the first delay.
  void accepted() {
    if (backing_off_.load(std::memory_order_relaxed)) reset_delay();
  }
  // The first reason given wins; returns whether this was it.
  bool stop(std::string reason);
  // A graceful stop: from now on the accepting loops end without a reason
  // (their listener is being shut down under them), and the server goes on.
  void stop_accepting() { stopping_.store(true, std::memory_order_release); }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  std::string stop_reason() const;

 private:
  void reset_delay();

  std::vector<std::atomic<uint64_t>> taken_;
  mutable std::mutex mutex_;
  std::atomic<bool> backing_off_{false};
  std::atomic<bool> stopping_{false};
  std::chrono::milliseconds delay_{0};
  Clock::time_point retry_at_{};
  bool stopped_ = false;
  std::string stop_reason_;
};

// Accepts on `acceptor` (the non-blocking listening socket, or a
// SharedAcceptor's view of it, registered with `loop`, the loop this
// coroutine runs on; `index` is its number in `state`) until accepting
// fails for good or `state` says the server stops accepting, and serves
// each connection on `loop`. Several loops may each run this on
// their own duplicate of one listening socket. Waits and retries after a
// temporary failure such as running out of descriptors. Returns once
// accepting failed for good, after giving `state` the reason; every
// reference must outlive the coroutine.
asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, asio::io_context& loop,
                                         size_t index, ServeAccepted serve, AcceptState& state);

}  // namespace chat_relay::http
