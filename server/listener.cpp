#include "server/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "server/chars.hpp"
#include "server/console.hpp"

namespace chat_relay::http {
namespace {

using asio::ip::tcp;
using tcp_socket = tcp::socket;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// How long to wait after a temporary accept failure: 5 ms, doubling to 1 s.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};
// Connections taken from the listener per wake-up, beyond the first.
constexpr int kAcceptBurst = 64;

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

// One socket for IPv6 and IPv4 together where the host has IPv6.
std::string open_listener(tcp::acceptor& acceptor, unsigned short port16) {
  boost::system::error_code ec;
  std::string_view failed_step;
  auto open_on = [&](const tcp::endpoint& endpoint, bool dual) {
    boost::system::error_code ignored;
    ec.clear();
    failed_step = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    if (dual) acceptor.set_option(asio::ip::v6_only(false), ignored);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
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
  };
  // Only a host without IPv6 falls back to IPv4 alone; a port that is taken
  // or forbidden would be the same there.
  if (!open_on(tcp::endpoint(tcp::v6(), port16), true) &&
      (ec == asio::error::address_in_use || ec == asio::error::access_denied ||
       !open_on(tcp::endpoint(tcp::v4(), port16), false))) {
    return failure_text(failed_step, ec);
  }
  return {};
}

asio::awaitable<void> accept_connections(
    tcp::acceptor& acceptor, const std::vector<std::unique_ptr<asio::io_context>>& loops,
    ServeAccepted serve, std::string& stop_reason) {
  size_t next = 0;
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(*loops[0]);
  for (;;) {
    asio::io_context& target = *loops[next];
    next = (next + 1) % loops.size();
    auto [accept_error, socket] = co_await acceptor.async_accept(target, use_nothrow);
    if (accept_error) {
      if (!is_temporary_accept_error(accept_error)) {
        stop_reason = failure_text("accept", accept_error);
        co_return;
      }
      if (accept_error.value() == ECONNABORTED || accept_error.value() == EPROTO) continue;
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      console::log_error({"http: Accept error: accept tcp: ", accept_error.message(),
                          "; retrying in ", format_delay(delay)});
      timer.expires_after(delay);
      co_await timer.async_wait(use_nothrow);
      continue;
    }
    delay = std::chrono::milliseconds{0};
    serve(target, std::move(socket));
    // Connections arrive in bursts: take what else is waiting now, without
    // a trip through the poller for each.
    for (int burst = 0; burst < kAcceptBurst; ++burst) {
      asio::io_context& more_target = *loops[next];
      boost::system::error_code more_error;
      tcp_socket more = acceptor.accept(more_target, more_error);
      if (more_error) break;  // would block, or a failure the next wait reports
      next = (next + 1) % loops.size();
      serve(more_target, std::move(more));
    }
  }
}

}  // namespace chat_relay::http
