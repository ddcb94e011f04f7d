#include "server/http_server.hpp"

#include <execinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "server/chars.hpp"
#include "server/console.hpp"
#include "server/http_parser.hpp"

namespace chat_relay::http {
namespace {

using asio::ip::tcp;
using tcp_socket = tcp::socket;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Initial read buffer of an HTTP connection; it grows only for long heads.
constexpr size_t kInitialReadBuffer = 1024;
// A buffer that grew past this for one long head is given back afterwards,
// so idle keep-alive connections stay small.
constexpr size_t kKeptReadBuffer = 64 * 1024;
// Small bodies are gathered with the head into one send.
constexpr size_t kMaxBufferedBody = 64 * 1024;

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

// "Date" header value, formatted once per second per thread.
std::string_view http_date_now() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return {text, length};
}

std::string_view decimal(uint64_t n, char (&buffer)[24]) {
  auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  return {buffer, static_cast<size_t>(r.ptr - buffer)};
}

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// One accepted connection: its buffers live as long as the coroutine and are
// reused from request to request.
class Connection final : public Exchange {
 public:
  Connection(tcp_socket socket, const Router& router, const std::vector<Handler>& handlers)
      : socket_(std::move(socket)), router_(router), handlers_(handlers) {}

  asio::awaitable<void> serve();

  // Exchange
  const Request& request() const override { return request_; }
  ResponseHeaders& headers() override { return response_headers_; }
  asio::awaitable<std::error_code> write_head(int status,
                                              std::optional<uint64_t> content_length) override;
  asio::awaitable<std::error_code> write_body(std::string_view data) override;
  asio::awaitable<std::error_code> write_file(int fd, uint64_t offset, uint64_t length) override;
  std::optional<TakenConnection> take_connection() override;

 private:
  asio::awaitable<bool> read_head(size_t& head_length);
  asio::awaitable<void> answer(int status, std::string_view text, bool close);
  asio::awaitable<std::error_code> flush();
  // Repeats one non-blocking send (`attempt(bytes done)`, returning what it
  // sent or -1 with errno) until `total` bytes went out, waiting for the
  // socket between tries.
  template <typename Attempt>
  asio::awaitable<std::error_code> send_all(uint64_t total, Attempt attempt);
  asio::awaitable<bool> discard_body();
  asio::awaitable<void> dispatch();
  void compact(size_t consumed);
  void report_panic(std::string_view what);

  tcp_socket socket_;
  const Router& router_;
  const std::vector<Handler>& handlers_;

  std::string in_;  // bytes read and not yet used
  RequestHead head_;
  std::string decoded_path_;
  Request request_;
  ResponseHeaders response_headers_;
  std::string out_;  // response bytes not yet sent
  char remote_[64] = {};
  size_t remote_length_ = 0;
  size_t head_length_ = 0;

  // Per request.
  bool head_written_ = false;
  bool close_after_ = false;
  bool taken_ = false;
  bool body_allowed_ = true;
  std::error_code write_error_;
};

void Connection::compact(size_t consumed) {
  in_.erase(0, consumed);
  if (in_.capacity() > kKeptReadBuffer && in_.size() < kInitialReadBuffer) {
    std::string smaller;
    smaller.reserve(kInitialReadBuffer);
    smaller.append(in_);
    in_.swap(smaller);
  }
}

// Reads until the buffer holds a whole head. Returns false when the
// connection is to be dropped (EOF, error, or the 431 reply was sent).
asio::awaitable<bool> Connection::read_head(size_t& head_length) {
  size_t scan_from = 0;
  for (;;) {
    std::string_view window(in_.data(), std::min(in_.size(), kMaxHeadBytes));
    head_length = find_head_end(window, scan_from);
    if (head_length != 0) co_return true;
    if (in_.size() >= kMaxHeadBytes) {
      co_await asio::async_write(socket_, asio::buffer(kHeadTooLarge), use_nothrow);
      co_return false;
    }
    size_t have = in_.size();
    size_t want = std::max(kInitialReadBuffer, std::min(have, kMaxHeadBytes - have));
    if (in_.capacity() < have + want) in_.reserve(std::min(have * 2 + want, kMaxHeadBytes + 1));
    in_.resize(in_.capacity());
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(in_.data() + have, in_.size() - have), use_nothrow);
    in_.resize(have + (ec ? 0 : n));
    if (ec) co_return false;
  }
}

asio::awaitable<void> Connection::answer(int status, std::string_view text, bool close) {
  if (close) close_after_ = true;
  if (text.empty()) {
    co_await write_head(status, 0);
  } else {
    co_await reply(status, text);
  }
}

asio::awaitable<std::error_code> Connection::write_head(int status,
                                                        std::optional<uint64_t> content_length) {
  if (head_written_ || taken_) co_return std::make_error_code(std::errc::operation_not_permitted);
  head_written_ = true;
  char digits[24];
  out_.append("HTTP/1.1 ");
  out_.append(decimal(static_cast<uint64_t>(status), digits));
  out_.push_back(' ');
  out_.append(reason_phrase(status));
  out_.append("\r\n");
  out_.append(response_headers_.block());
  if (!response_headers_.has("Date")) {
    out_.append("Date: ");
    out_.append(http_date_now());
    out_.append("\r\n");
  }
  bool bodyless_status = status < 200 || status == 204 || status == 304;
  body_allowed_ = !bodyless_status && !request_.is_head();
  if (content_length && !bodyless_status) {
    out_.append("Content-Length: ");
    out_.append(decimal(*content_length, digits));
    out_.append("\r\n");
  } else if (!content_length && !bodyless_status) {
    // Without a length the body can only be delimited by closing.
    close_after_ = true;
  }
  if (close_after_) {
    if (request_.version_minor >= 1 || request_.version_major > 1)
      out_.append("Connection: close\r\n");
  } else if (request_.version_major == 1 && request_.version_minor == 0) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Connection::write_body(std::string_view data) {
  if (write_error_) co_return write_error_;
  if (!head_written_) co_return std::make_error_code(std::errc::operation_not_permitted);
  if (!body_allowed_ || data.empty()) co_return std::error_code{};
  if (out_.size() + data.size() <= kMaxBufferedBody) {
    out_.append(data);
    co_return std::error_code{};
  }
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(data)};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, use_nothrow);
  out_.clear();
  if (ec) write_error_ = ec;
  co_return ec;
}

asio::awaitable<std::error_code> Connection::flush() {
  if (write_error_) co_return write_error_;
  if (out_.empty()) co_return std::error_code{};
  // Most replies fit the socket buffer: one direct send, and only what it
  // did not take goes the asynchronous way.
  ssize_t sent;
  do {
    sent = ::send(socket_.native_handle(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(out_.size())) {
    out_.clear();
    co_return std::error_code{};
  }
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    write_error_ = errno_code(errno);
    out_.clear();
    co_return write_error_;
  }
  size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
  auto [ec, n] = co_await asio::async_write(
      socket_, asio::buffer(out_.data() + done, out_.size() - done), use_nothrow);
  out_.clear();
  if (ec) write_error_ = ec;
  co_return ec;
}

template <typename Attempt>
asio::awaitable<std::error_code> Connection::send_all(uint64_t total, Attempt attempt) {
  uint64_t done = 0;
  while (done < total) {
    ssize_t n = attempt(done);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n == 0) {
      // The source ran dry (a file that shrank): the promised length can no
      // longer be met, so the connection must not be reused.
      write_error_ = std::make_error_code(std::errc::io_error);
      close_after_ = true;
      co_return write_error_;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] = co_await socket_.async_wait(tcp_socket::wait_write, use_nothrow);
      if (ec) {
        write_error_ = ec;
        co_return ec;
      }
    } else if (errno != EINTR) {
      write_error_ = errno_code(errno);
      co_return write_error_;
    }
  }
  co_return std::error_code{};
}

// File bodies go from the page cache to the socket with sendfile(2); the
// coroutine waits for writability whenever the socket buffer is full.
asio::awaitable<std::error_code> Connection::write_file(int fd, uint64_t offset, uint64_t length) {
  if (write_error_) co_return write_error_;
  if (!head_written_) co_return std::make_error_code(std::errc::operation_not_permitted);
  if (!body_allowed_ || length == 0) co_return std::error_code{};
  int socket_fd = socket_.native_handle();
  if (!out_.empty()) {
    // The head goes out with MSG_MORE so it shares a segment with the file.
    auto send_head = [this, socket_fd](uint64_t done) {
      return ::send(socket_fd, out_.data() + done, out_.size() - done,
                    MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    std::error_code ec = co_await send_all(out_.size(), send_head);
    out_.clear();
    if (ec) co_return ec;
  }
  off_t position = static_cast<off_t>(offset);
  auto send_file = [socket_fd, fd, length, &position](uint64_t done) {
    return ::sendfile(socket_fd, fd, &position,
                      static_cast<size_t>(std::min<uint64_t>(length - done, 1 << 30)));
  };
  co_return co_await send_all(length, send_file);
}

std::optional<TakenConnection> Connection::take_connection() {
  if (head_written_ || taken_) return std::nullopt;
  taken_ = true;
  TakenConnection taken{std::move(socket_), in_.substr(head_length_)};
  // The session that takes over may live for hours: give back every buffer
  // of the HTTP side now. The request's views are invalid from here on.
  request_ = Request{};
  std::string().swap(in_);
  std::string().swap(decoded_path_);
  std::string().swap(out_);
  std::vector<Header>().swap(head_.headers);
  response_headers_ = ResponseHeaders{};
  return taken;
}

// Drains a body that no handler read, so the next request on the connection
// can be parsed. Returns false when the connection must be closed instead.
asio::awaitable<bool> Connection::discard_body() {
  if (head_.body_kind == BodyKind::kLength) {
    uint64_t remaining = head_.content_length;
    size_t now = static_cast<size_t>(std::min<uint64_t>(remaining, in_.size()));
    compact(now);
    remaining -= now;
    if (remaining > kMaxDiscardedBody) co_return false;
    char sink[4096];
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, sizeof sink));
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink, want), use_nothrow);
      if (ec) co_return false;
      remaining -= n;
    }
    co_return true;
  }
  if (head_.body_kind == BodyKind::kChunked) {
    ChunkedBodyReader reader;
    uint64_t drained = 0;
    for (;;) {
      auto result = reader.feed(in_);
      drained += result.consumed;
      compact(result.consumed);
      if (result.status == ChunkedBodyReader::Status::kDone) co_return true;
      if (result.status == ChunkedBodyReader::Status::kError) co_return false;
      if (drained > kMaxDiscardedBody) co_return false;
      size_t have = in_.size();
      in_.resize(std::max<size_t>(have + kInitialReadBuffer, in_.capacity()));
      auto [ec, n] = co_await socket_.async_read_some(
          asio::buffer(in_.data() + have, in_.size() - have), use_nothrow);
      in_.resize(have + (ec ? 0 : n));
      if (ec) co_return false;
    }
  }
  co_return true;
}

void Connection::report_panic(std::string_view what) {
  // The trace of the task that caught the failure, cut to 64 KiB.
  void* frames[64];
  int count = ::backtrace(frames, 64);
  std::string trace;
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count && trace.size() < 65536; ++i) {
      trace.append(symbols[i]);
      trace.push_back('\n');
    }
    std::free(symbols);
  }
  if (trace.size() > 65536) trace.resize(65536);
  console::log_error(
      {"http: panic serving ", std::string_view(remote_, remote_length_), ": ", what, "\n", trace});
}

asio::awaitable<void> Connection::dispatch() {
  if (request_.method == "OPTIONS" && head_.asterisk) {
    co_await write_head(200, 0);
    co_return;
  }
  RouteDecision decision = router_.route(request_, head_.asterisk);
  switch (decision.kind) {
    case RouteDecision::Kind::kBadRequest:
      close_after_ = close_after_ || request_.version_minor >= 1 || request_.version_major > 1;
      co_await write_head(400, 0);
      co_return;
    case RouteDecision::Kind::kNotFound:
      co_await reply_error(404, "404 page not found");
      co_return;
    case RouteDecision::Kind::kRedirect: {
      std::string location = escape_location(decision.location);
      response_headers_.set("Location", location);
      if (request_.method == "GET" || request_.method == "HEAD") {
        response_headers_.set("Content-Type", "text/html; charset=utf-8");
      }
      if (request_.method == "GET") {
        co_await reply(301, redirect_body(location));
      } else {
        co_await write_head(301, 0);
      }
      co_return;
    }
    case RouteDecision::Kind::kHandler:
      co_await handlers_[static_cast<size_t>(decision.route)](*this);
      co_return;
  }
}

asio::awaitable<void> Connection::serve() {
  boost::system::error_code endpoint_error;
  auto remote = socket_.remote_endpoint(endpoint_error);
  if (!endpoint_error) {
    std::string text = remote.address().to_string() + ":" + std::to_string(remote.port());
    remote_length_ = std::min(text.size(), sizeof remote_);
    std::memcpy(remote_, text.data(), remote_length_);
  }
  int one = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  in_.reserve(kInitialReadBuffer);

  for (;;) {
    size_t head_length = 0;
    if (!co_await read_head(head_length)) break;
    head_length_ = head_length;
    head_written_ = false;
    close_after_ = false;
    body_allowed_ = true;
    response_headers_.clear();

    HeadError error = parse_request_head(std::string_view(in_.data(), head_length), head_);
    request_ = Request{};
    request_.remote_address = std::string_view(remote_, remote_length_);
    if (error.status != 0) {
      request_.version_minor = 1;
      co_await answer(error.status, error.text, true);
      co_await flush();
      break;
    }
    request_.method = head_.method;
    request_.target = head_.target;
    request_.raw_path = head_.raw_path;
    request_.query = head_.query;
    request_.has_query = head_.has_query;
    request_.version_major = head_.version_major;
    request_.version_minor = head_.version_minor;
    request_.headers = head_.headers;
    close_after_ = !head_.keep_alive;
    if (!percent_decode(head_.raw_path, decoded_path_)) {
      co_await answer(400, "400 Bad Request", true);
      co_await flush();
      break;
    }
    request_.path = decoded_path_;

    try {
      co_await dispatch();
    } catch (const std::exception& e) {
      report_panic(e.what());
      if (!taken_) break;
    } catch (...) {
      report_panic("unknown failure");
      if (!taken_) break;
    }
    if (taken_) co_return;
    if (!head_written_) co_await write_head(200, 0);
    if (co_await flush()) break;
    if (close_after_) break;
    compact(head_length_);
    if (head_.body_kind != BodyKind::kNone && !co_await discard_body()) break;
  }
  boost::system::error_code ignored;
  socket_.shutdown(tcp_socket::shutdown_send, ignored);
  socket_.close(ignored);
}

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

std::string format_delay(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Server::Server(std::vector<Route> routes) {
  handlers_.reserve(routes.size());
  for (Route& route : routes) {
    router_.add(std::move(route.pattern));
    handlers_.push_back(std::move(route.handler));
  }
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

ServerStop Server::run(std::string_view port_text, unsigned loop_count) {
  ResolvedPort resolved = resolve_port(port_text);
  if (resolved.error != PortError::kNone) {
    return {ServerStop::Kind::kListen, std::string(port_error_text(resolved.error))};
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

  // One socket for IPv6 and IPv4 together where the host has IPv6.
  tcp::acceptor acceptor(main_loop);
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
  auto port16 = static_cast<unsigned short>(resolved.port);
  // Only a host without IPv6 falls back to IPv4 alone; a port that is taken
  // or forbidden would be the same there.
  if (!open_on(tcp::endpoint(tcp::v6(), port16), true) &&
      (ec == asio::error::address_in_use || ec == asio::error::access_denied ||
       !open_on(tcp::endpoint(tcp::v4(), port16), false))) {
    return {ServerStop::Kind::kListen, failure_text(failed_step, ec)};
  }

  if (loops_ready_) {
    std::vector<asio::io_context*> plain;
    for (auto& loop : loops) plain.push_back(loop.get());
    loops_ready_(plain);
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loops.size(); ++i) {
    threads.emplace_back([&loop = *loops[i]] { loop.run(); });
  }

  acceptor.non_blocking(true, ec);
  auto start_serving = [this](asio::io_context& target, tcp_socket socket) {
    auto serve_one = [](tcp_socket s, const Router& r,
                        const std::vector<Handler>& h) -> asio::awaitable<void> {
      Connection connection(std::move(s), r, h);
      co_await connection.serve();
    };
    auto task = serve_one(std::move(socket), router_, handlers_);
    asio::co_spawn(target, std::move(task), asio::detached);
  };
  ServerStop stop{ServerStop::Kind::kAccept, "accept: stopped"};
  auto accept_loop = [&]() -> asio::awaitable<void> {
    size_t next = 0;
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(main_loop);
    for (;;) {
      asio::io_context& target = *loops[next];
      next = (next + 1) % loops.size();
      auto [accept_error, socket] = co_await acceptor.async_accept(target, use_nothrow);
      if (accept_error) {
        if (!is_temporary_accept_error(accept_error)) {
          stop.reason = failure_text("accept", accept_error);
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
      start_serving(target, std::move(socket));
      // Connections arrive in bursts: take what else is waiting now, without
      // a trip through the poller for each.
      for (int burst = 0; burst < kAcceptBurst; ++burst) {
        asio::io_context& more_target = *loops[next];
        boost::system::error_code more_error;
        tcp_socket more = acceptor.accept(more_target, more_error);
        if (more_error) break;  // would block, or a failure the next wait reports
        next = (next + 1) % loops.size();
        start_serving(more_target, std::move(more));
      }
    }
  };
  auto task = accept_loop();
  auto accepting_ended = [&](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        stop.reason = std::string("accept: ") + e.what();
      } catch (...) {
        stop.reason = "accept: unknown failure";
      }
    }
    // Accepting failed for good: the server stops, and so does the process.
    for (auto& loop : loops) loop->stop();
  };
  asio::co_spawn(main_loop, std::move(task), accepting_ended);
  main_loop.run();
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  return stop;
}

}  // namespace chat_relay::http
