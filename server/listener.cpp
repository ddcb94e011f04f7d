#include "server/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/chars.hpp"
#include "server/console.hpp"

namespace chat_relay::http {
namespace {

using asio::ip::tcp;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// How long to wait after a temporary accept failure: 5 ms, doubling to 1 s.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};
// Loops watching one listener at once. One alone would do every handshake
// of a flood by itself (on two CPUs, a third fewer handshakes than two
// loops make); each more adds one more wake-up and accept(2) call per
// connection on the listener's lock.
constexpr size_t kAcceptingAtOnce = 3;
// A turn is at least this many connections. A loop with only a few
// connections sleeps between their requests, and waking a sleeping CPU
// (a virtual one above all) costs more than serving a small request: 64
// keep-alive clients made 1.5-2x the requests/s on four loops than spread
// one by one over fifteen, and fan-in and pairs gained as much.
constexpr uint64_t kShortestTurn = 16;
// In a flood a turn takes at most this share of a loop's part of the
// connections that came recently (one in eight), so the loops' shares stay
// within an eighth of each other.
constexpr uint64_t kTurnShare = 8;
// How long one window of recent connections lasts.
constexpr std::chrono::seconds kTurnWindow{1};
// Connections one loop takes from the listener before it lets its other
// work run: enough to make a wake-up worth it in a reconnect storm, few
// enough that the loop's open connections are not kept waiting.
constexpr int kAcceptBurst = 64;

// How long the kernel holds a new connection back until its first bytes
// arrive (TCP_DEFER_ACCEPT).
constexpr int kDeferAcceptSeconds = 1;

bool is_temporary_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::string format_delay(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// "bind: address already in use": the failed step and the system's text
// for the error, which starts with a capital that a reason inside a log
// line does not (an acronym such as "RFS" keeps its capitals).
std::string failure_text(std::string_view step, const boost::system::error_code& ec) {
  std::string text(step);
  text += ": ";
  std::string message = ec.message();
  if (message.size() >= 2 && chars::is_upper(message[0]) && !chars::is_upper(message[1])) {
    message[0] = chars::ascii_lower(message[0]);
  }
  text += message;
  return text;
}

ResolvedPort resolve_port(std::string_view text) {
  if (text.empty()) return {};
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), chars::is_digit)) {
    uint64_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 65535) return {0, PortError::kOutOfRange};
    }
    if (negative && value != 0) return {0, PortError::kOutOfRange};
    return {static_cast<int>(value), PortError::kNone};
  }
  if (text.find(':') != std::string_view::npos) return {0, PortError::kMalformed};
  // A NUL would cut the name short in the C lookup below.
  if (text.find('\0') != std::string_view::npos) return {0, PortError::kUnknown};
  std::string name(text);
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      !found) {
    return {0, PortError::kUnknown};
  }
  return {ntohs(static_cast<uint16_t>(found->s_port)), PortError::kNone};
}

std::string_view port_error_text(PortError error) {
  switch (error) {
    case PortError::kNone:
      return "";
    case PortError::kOutOfRange:
      return "port out of range";
    case PortError::kUnknown:
      return "unknown port";
    case PortError::kMalformed:
      return "malformed address";
  }
  return "";
}

namespace {

// Opens and binds `acceptor` on `endpoint`: `v6_only` says whether an IPv6
// socket takes IPv4 connections too. On failure `ec` and `failed_step` say why.
bool open_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool v6_only,
             boost::system::error_code& ec, std::string_view& failed_step) {
  boost::system::error_code ignored;
  ec.clear();
  failed_step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(v6_only), ignored);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  // Every connection is served with Nagle's delay off; an accepted socket
  // inherits the option from its listener, which saves a call per
  // connection.
  acceptor.set_option(tcp::no_delay(true), ignored);
  // An HTTP client speaks first: the kernel hands a connection over once its
  // first bytes are there, so the loop that takes it reads the request at
  // once instead of waking again for it. One that stays silent is handed
  // over when the wait ends (a second, or the next retransmission of the
  // handshake after it), and its time limits start then.
  int defer_seconds = kDeferAcceptSeconds;
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
               sizeof defer_seconds);
  failed_step = "bind";
  acceptor.bind(endpoint, ec);
  if (!ec) {
    failed_step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    acceptor.close(ignored);
    return false;
  }
  return true;
}

}  // namespace

// One socket for IPv6 and IPv4 together where the host has IPv6.
std::string open_listener(tcp::acceptor& acceptor, unsigned short port16) {
  boost::system::error_code ec;
  std::string_view failed_step;
  // Only a host without IPv6 falls back to IPv4 alone; a port that is taken
  // or forbidden would be the same there.
  if (!open_on(acceptor, tcp::endpoint(tcp::v6(), port16), false, ec, failed_step) &&
      (ec == asio::error::address_in_use || ec == asio::error::access_denied ||
       !open_on(acceptor, tcp::endpoint(tcp::v4(), port16), false, ec, failed_step))) {
    return failure_text(failed_step, ec);
  }
  return {};
}

std::string open_listener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  boost::system::error_code ec;
  std::string_view failed_step;
  // An IPv6 address alone: "::" then means IPv6's own wildcard, and a name
  // that resolves to both "::1" and "127.0.0.1" can have both.
  if (!open_on(acceptor, at, true, ec, failed_step)) return failure_text(failed_step, ec);
  return {};
}

HostAddresses resolve_host(std::string_view host) {
  HostAddresses result;
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // A NUL would cut the name short in the C lookup below.
  if (name.empty() || name.find('\0') != std::string::npos) {
    result.error = "lookup: invalid host name";
    return result;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    result.error = "lookup: ";
    std::string text = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    if (text.size() >= 2 && chars::is_upper(text[0]) && !chars::is_upper(text[1])) {
      text[0] = chars::ascii_lower(text[0]);
    }
    result.error += text;
    return result;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    asio::ip::address address;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(result.addresses.begin(), result.addresses.end(), address) ==
        result.addresses.end()) {
      result.addresses.push_back(address);
    }
  }
  ::freeaddrinfo(found);
  if (result.addresses.empty()) result.error = "lookup: no address";
  return result;
}

AcceptState::Retry AcceptState::back_off() {
  std::lock_guard lock(mutex_);
  Clock::time_point now = Clock::now();
  if (now < retry_at_) {
    // Another loop met the same shortage and waits already: wait with it.
    return {retry_at_, delay_, false};
  }
  delay_ = delay_.count() == 0 ? kFirstAcceptDelay : std::min(delay_ * 2, kMaxAcceptDelay);
  retry_at_ = now + delay_;
  backing_off_.store(true, std::memory_order_relaxed);
  return {retry_at_, delay_, true};
}

void AcceptState::reset_delay() {
  std::lock_guard lock(mutex_);
  delay_ = std::chrono::milliseconds{0};
  retry_at_ = {};
  backing_off_.store(false, std::memory_order_relaxed);
}

bool AcceptState::stop(std::string reason) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  stopped_ = true;
  stop_reason_ = std::move(reason);
  return true;
}

std::string AcceptState::stop_reason() const {
  std::lock_guard lock(mutex_);
  return stop_reason_;
}

size_t accepting_at_once(size_t loops) {
  return std::clamp<size_t>(loops, 1, kAcceptingAtOnce);
}

size_t accept_turn_length(uint64_t recent, size_t loops) {
  uint64_t length = recent / (std::max<uint64_t>(loops, 1) * kTurnShare);
  return static_cast<size_t>(std::clamp<uint64_t>(length, kShortestTurn, kAcceptBurst));
}

AcceptTurns::AcceptTurns(int listener, tcp protocol, std::vector<asio::io_context*> loops,
                         size_t first, ServeAccepted serve, AcceptState& state, Ended ended)
    : listener_(listener),
      protocol_(protocol),
      first_(loops.empty() ? 0 : first % loops.size()),
      serve_(std::move(serve)),
      state_(state),
      ended_(std::move(ended)) {
  slots_.reserve(loops.size());
  for (asio::io_context* loop : loops) slots_.push_back(Slot{loop, tcp::acceptor(*loop)});
}

AcceptTurns::~AcceptTurns() {
  boost::system::error_code ignored;
  for (Slot& slot : slots_) {
    if (slot.view.is_open()) slot.view.release(ignored);
  }
  if (listener_ >= 0) ::close(listener_);
}

void AcceptTurns::start() {
  size_t at_once = accepting_at_once(slots_.size());
  std::vector<size_t> starting;
  {
    std::lock_guard lock(mutex_);
    window_start_ = AcceptState::Clock::now();
    for (size_t i = 0; i < at_once; ++i) {
      size_t slot = (first_ + i) % slots_.size();
      slots_[slot].turn = true;
      starting.push_back(slot);
    }
  }
  for (size_t slot : starting) begin(slot);
}

void AcceptTurns::begin(size_t slot) {
  auto done = [this](std::exception_ptr failure, bool handed_on) {
    if (failure || !handed_on) ended_(failure);
  };
  asio::co_spawn(*slots_[slot].loop, turn(slot), std::move(done));
}

void AcceptTurns::roll_windows() {
  AcceptState::Clock::time_point now = AcceptState::Clock::now();
  if (now - window_start_ < kTurnWindow) return;
  last_window_ = now - window_start_ < 2 * kTurnWindow ? this_window_ : 0;
  this_window_ = 0;
  window_start_ = now;
}

size_t AcceptTurns::turn_length() {
  std::lock_guard lock(mutex_);
  // A turn that starts after a quiet spell counts only what came lately,
  // not a flood that ended long ago.
  roll_windows();
  return accept_turn_length(this_window_ + last_window_, slots_.size());
}

size_t AcceptTurns::hand_on(size_t slot, uint64_t taken, bool unusable) {
  std::lock_guard lock(mutex_);
  roll_windows();
  this_window_ += taken;
  Slot& own = slots_[slot];
  own.unusable = own.unusable || unusable;
  for (size_t step = 1; step < slots_.size(); ++step) {
    size_t next = (slot + step) % slots_.size();
    if (slots_[next].turn || slots_[next].unusable) continue;
    slots_[next].turn = true;
    own.turn = false;
    return next;
  }
  if (!own.unusable) return slot;
  own.turn = false;
  // Nobody took the turn over: fine while another loop still has one.
  for (const Slot& other : slots_) {
    if (other.turn) return slot;
  }
  return SIZE_MAX;
}

asio::awaitable<bool> AcceptTurns::turn(size_t slot) {
  Slot& own = slots_[slot];
  asio::io_context& loop = *own.loop;
  {
    boost::system::error_code ec;
    own.view.assign(protocol_, listener_, ec);
    if (ec) {
      // This loop cannot watch the listener: it serves no new connections,
      // and the others take them.
      size_t next = hand_on(slot, 0, true);
      if (next == SIZE_MAX) {
        state_.stop(failure_text("accept", ec));
        co_return false;
      }
      if (next != slot) begin(next);
      co_return true;
    }
  }
  asio::steady_timer timer(loop);
  size_t left = turn_length();
  uint64_t taken_in_turn = 0;
  // Edge-triggered readiness: a wait may only start once accept has said
  // EAGAIN, or a connection already queued would never be reported. A
  // turn handed on before that starts with accept(2) on the next loop too.
  bool drained = false;
  for (;;) {
    if (drained) {
      auto [wait_error] = co_await own.view.async_wait(tcp::acceptor::wait_read, use_nothrow);
      if (state_.stopping()) co_return false;
      if (wait_error) {
        state_.stop(failure_text("accept", wait_error));
        co_return false;
      }
      drained = false;
    }
    int taken = 0;
    int error = 0;
    while (taken < kAcceptBurst && left > 0) {
      tcp::endpoint remote;
      socklen_t length = static_cast<socklen_t>(remote.capacity());
      // Non-blocking from the start; the peer's address comes with the
      // connection, so serving it needs no getpeername(2).
      int fd = ::accept4(listener_, remote.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        error = errno;
        break;
      }
      ++taken;
      --left;
      remote.resize(length);
      state_.accepted();
      // Not yet registered with the loop's reactor: the connection's first
      // read is tried at once, and only a socket that has to be waited for
      // is watched (one the loop cannot watch is then closed).
      serve_(loop, AcceptedSocket(loop, fd, protocol_), remote);
    }
    taken_in_turn += static_cast<uint64_t>(taken);
    if (left == 0) {
      size_t next = hand_on(slot, taken_in_turn);
      if (next != slot) {
        boost::system::error_code ignored;
        own.view.release(ignored);
        begin(next);
        co_return true;
      }
      // No other loop is free to take the turn: this one goes on.
      left = turn_length();
      taken_in_turn = 0;
    }
    if (error == 0) {
      // A full burst, or a new turn on this loop: let its other work run
      // (the connections it just took among them), then go on accepting
      // without waiting, as no EAGAIN was seen and so no new edge may come.
      co_await asio::post(loop, asio::use_awaitable);
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      drained = true;
      continue;
    }
    // The listener was shut down for a graceful stop: accept(2) now says
    // EINVAL, which is no failure.
    if (state_.stopping()) co_return false;
    boost::system::error_code accept_error(error, asio::error::get_system_category());
    if (!is_temporary_accept_error(accept_error)) {
      state_.stop(failure_text("accept", accept_error));
      co_return false;
    }
    // A connection that went away while queued, or a signal: the next one
    // may be waiting already.
    if (error == ECONNABORTED || error == EPROTO || error == EINTR) continue;
    // The connection that could not be taken is still queued: after the
    // delay, accept again rather than wait for an edge that will not come.
    AcceptState::Retry retry = state_.back_off();
    if (retry.announce) {
      console::log_error({"http: Accept error: accept tcp: ", accept_error.message(),
                          "; retrying in ", format_delay(retry.delay)});
    }
    timer.expires_at(retry.at);
    co_await timer.async_wait(use_nothrow);
  }
}

}  // namespace chat_relay::http
