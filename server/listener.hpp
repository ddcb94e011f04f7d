// The listening socket, the loops that take turns accepting on it, and the port text
// the listener is opened on.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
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

// Starts serving one accepted connection, from `remote`, on `loop`: the
// loop that accepted it, so no accepted socket crosses threads.
using ServeAccepted = std::function<void(asio::io_context& loop, AcceptedSocket,
                                         const asio::ip::tcp::endpoint& remote)>;

// What the accepting loops share: the back-off after a temporary failure
// (one delay for all, so a shortage of descriptors is logged and waited out
// as one), and why accepting ended. Thread-safe.
class AcceptState {
 public:
  using Clock = std::chrono::steady_clock;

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

  mutable std::mutex mutex_;
  std::atomic<bool> backing_off_{false};
  std::atomic<bool> stopping_{false};
  std::chrono::milliseconds delay_{0};
  Clock::time_point retry_at_{};
  bool stopped_ = false;
  std::string stop_reason_;
};

// How many of `loops` event loops watch one listener at once: a few. With
// no more loops than that, every loop keeps its turn for good.
size_t accepting_at_once(size_t loops);
// Connections per turn, for `loops` loops, when `recent` connections came
// in the last second or two: 16 while few come, so a few dozen clients
// keep a few loops busy rather than many loops waking for little; up to a
// burst's worth in a flood, where handing the turn on, which wakes a loop,
// would otherwise cost more than the accepting.
size_t accept_turn_length(uint64_t recent, size_t loops);

// Which loops accept from one listening socket, and when. When every loop
// watched the listener, each new connection woke all of them, and their
// accept(2) calls on the one socket queued on its lock in the kernel: in a
// flood of handshakes that lock took most of the server's time. So a few
// loops at a time (accepting_at_once) watch it, each for a turn of a few
// connections (accept_turn_length), and then hand the turn to the next loop
// in order that has none. Over the turns every loop gets its share, and
// each serves what it accepted: no accepted socket crosses threads, and a
// loop waiting for its turn is not woken by the listener at all. Only one
// listening socket is opened, so a second server still finds the port taken.
class AcceptTurns {
 public:
  // How a turn ended: handed on, or accepting is over (the reason is in
  // the AcceptState: failed for good, or a graceful stop).
  using Ended = std::function<void(std::exception_ptr)>;

  // Takes over `listener`, an open non-blocking listening socket of
  // `protocol`, watched by no loop, and closes it when destroyed; turns go
  // round `loops` starting at loop `first`. Every reference and loop must
  // outlive this object's turns.
  AcceptTurns(int listener, asio::ip::tcp protocol, std::vector<asio::io_context*> loops,
              size_t first, ServeAccepted serve, AcceptState& state, Ended ended);
  ~AcceptTurns();
  AcceptTurns(const AcceptTurns&) = delete;
  AcceptTurns& operator=(const AcceptTurns&) = delete;

  // Starts the first turns, accepting_at_once of them.
  void start();
  int listener() const { return listener_; }

 private:
  struct Slot {
    asio::io_context* loop;
    asio::ip::tcp::acceptor view;  // the listener, while this loop has a turn
    bool turn = false;
    bool unusable = false;  // this loop's poller could not watch the listener
  };

  void begin(size_t slot);
  asio::awaitable<bool> turn(size_t slot);
  // Ends `slot`'s turn after it took `taken` connections: the loop whose
  // turn it now is, or `slot` itself when no other can take it (or, with
  // `unusable`, SIZE_MAX when no loop at all can).
  size_t hand_on(size_t slot, uint64_t taken, bool unusable = false);
  size_t turn_length();
  // Starts a new window once the current one is over; under mutex_.
  void roll_windows();

  const int listener_;
  const asio::ip::tcp protocol_;
  const size_t first_;
  ServeAccepted serve_;
  AcceptState& state_;
  Ended ended_;
  std::vector<Slot> slots_;

  std::mutex mutex_;  // guards the slots' turn and unusable, and the windows
  // Connections taken in this window and the one before it (a second
  // each), which make the turn length.
  AcceptState::Clock::time_point window_start_{};
  uint64_t this_window_ = 0;
  uint64_t last_window_ = 0;
};

}  // namespace chat_relay::http
