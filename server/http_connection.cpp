#include "server/http_connection.hpp"

#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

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
// Header slots made at once: a browser's request carries about a dozen,
// and growing the list one doubling at a time costs an allocation each.
constexpr size_t kInitialHeaders = 16;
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

std::atomic<size_t> open_count{0};

class Connection;

// The connections of this thread's event loop, for a graceful stop. Each is
// linked in on its loop, and out there too; one destroyed on another thread
// (the loops torn down after they stopped) leaves the list alone, as the
// list is thrown away with its loop.
struct LoopConnections {
  Connection* first = nullptr;
  bool stopping = false;
};
thread_local LoopConnections loop_connections;

// One accepted connection: its buffers live as long as the coroutine and are
// reused from request to request.
class Connection final : public Exchange {
 public:
  Connection(AcceptedSocket socket, const Router& router, const std::vector<Handler>& handlers)
      : socket_(std::move(socket)), router_(router), handlers_(handlers) {
    open_count.fetch_add(1, std::memory_order_relaxed);
    list_ = &loop_connections;
    next_ = list_->first;
    if (next_ != nullptr) next_->prev_ = this;
    list_->first = this;
  }
  ~Connection() override {
    if (list_ == &loop_connections) {
      if (prev_ != nullptr) {
        prev_->next_ = next_;
      } else {
        list_->first = next_;
      }
      if (next_ != nullptr) next_->prev_ = prev_;
    }
    open_count.fetch_sub(1, std::memory_order_relaxed);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Graceful stop: a connection idle between requests goes now.
  void stop_if_idle() {
    if (idle_) socket_.cancel();
  }
  Connection* next() const { return next_; }

  asio::awaitable<void> serve(const tcp::endpoint& remote);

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
  // The socket as the loop's reactor watches it, for an asynchronous
  // operation; null when the loop cannot watch it.
  tcp_socket* watched();

  AcceptedSocket socket_;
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

  LoopConnections* list_ = nullptr;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  bool idle_ = false;  // waiting for the first byte of a next request

  // Per request.
  bool head_written_ = false;
  bool close_after_ = false;
  bool taken_ = false;
  bool body_allowed_ = true;
  std::error_code write_error_;
};

tcp_socket* Connection::watched() {
  boost::system::error_code ec;
  tcp_socket& socket = socket_.watch(ec);
  return ec ? nullptr : &socket;
}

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
  // A connection's first request is usually there by the time it is
  // accepted: it is read with a plain recv(2), and the socket is handed to
  // the reactor only if it has to be waited for. Once the reactor watches
  // it, reads go through the reactor as always.
  bool direct = !socket_.watched();
  for (;;) {
    std::string_view window(in_.data(), std::min(in_.size(), kMaxHeadBytes));
    head_length = find_head_end(window, scan_from);
    if (head_length != 0) co_return true;
    if (in_.size() >= kMaxHeadBytes) {
      if (tcp_socket* socket = watched()) {
        co_await asio::async_write(*socket, asio::buffer(kHeadTooLarge), use_nothrow);
      }
      co_return false;
    }
    size_t have = in_.size();
    // Between requests a stopping server keeps no connection open.
    if (have == 0 && loop_connections.stopping) co_return false;
    size_t want = std::max(kInitialReadBuffer, std::min(have, kMaxHeadBytes - have));
    if (in_.capacity() < have + want) in_.reserve(std::min(have * 2 + want, kMaxHeadBytes + 1));
    in_.resize(in_.capacity());
    idle_ = have == 0;
    if (direct) {
      ssize_t n;
      do {
        n = ::recv(socket_.native_handle(), in_.data() + have, in_.size() - have, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      int error = n < 0 ? errno : 0;
      in_.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n > 0) {
        idle_ = false;
        continue;
      }
      if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK)) co_return false;
      if (socket_.watched()) {
        direct = false;  // woken with nothing to read: the reactor reads from now on
        continue;
      }
      // Waited for as the reactor's read would wait; the bytes are then
      // read directly again.
      tcp_socket* socket = watched();
      if (socket == nullptr) co_return false;
      auto [wait_error] = co_await socket->async_wait(tcp_socket::wait_read, use_nothrow);
      idle_ = false;
      if (wait_error) co_return false;
      continue;
    }
    tcp_socket* socket = watched();
    if (socket == nullptr) co_return false;
    auto [ec, n] = co_await socket->async_read_some(
        asio::buffer(in_.data() + have, in_.size() - have), use_nothrow);
    idle_ = false;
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
  tcp_socket* socket = watched();
  if (socket == nullptr) {
    out_.clear();
    write_error_ = std::make_error_code(std::errc::bad_file_descriptor);
    co_return write_error_;
  }
  auto [ec, n] = co_await asio::async_write(*socket, buffers, use_nothrow);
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
  tcp_socket* socket = watched();
  if (socket == nullptr) {
    write_error_ = std::make_error_code(std::errc::bad_file_descriptor);
    out_.clear();
    co_return write_error_;
  }
  auto [ec, n] = co_await asio::async_write(
      *socket, asio::buffer(out_.data() + done, out_.size() - done), use_nothrow);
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
      tcp_socket* socket = watched();
      if (socket == nullptr) {
        write_error_ = std::make_error_code(std::errc::bad_file_descriptor);
        co_return write_error_;
      }
      auto [ec] = co_await socket->async_wait(tcp_socket::wait_write, use_nothrow);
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
    tcp_socket* socket = remaining > 0 ? watched() : nullptr;
    if (remaining > 0 && socket == nullptr) co_return false;
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, sizeof sink));
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(sink, want), use_nothrow);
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
      tcp_socket* socket = watched();
      if (socket == nullptr) co_return false;
      in_.resize(std::max<size_t>(have + kInitialReadBuffer, in_.capacity()));
      auto [ec, n] = co_await socket->async_read_some(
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

// "host:port" of the peer into `out`, as the address's own text form gives
// it, without a string of its own for each connection.
size_t remote_text(const tcp::endpoint& remote, char (&out)[64]) {
  const sockaddr* address = remote.data();
  size_t length = 0;
  if (address->sa_family == AF_INET) {
    unsigned char octets[4];
    std::memcpy(octets, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, sizeof octets);
    length = chars::write_ipv4(octets, out);
  } else if (address->sa_family == AF_INET6 &&
             reinterpret_cast<const sockaddr_in6*>(address)->sin6_scope_id == 0) {
    unsigned char bytes[16];
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof bytes);
    length = chars::write_ipv4_mapped(bytes, out);
    if (length == 0 && ::inet_ntop(AF_INET6, bytes, out, sizeof out)) length = std::strlen(out);
  }
  if (length == 0) {
    // A scoped IPv6 address: the zone comes after the address.
    std::string text = remote.address().to_string();
    length = std::min(text.size(), sizeof out);
    std::memcpy(out, text.data(), length);
  }
  char digits[24];
  for (std::string_view part : {std::string_view(":"), decimal(remote.port(), digits)}) {
    size_t n = std::min(part.size(), sizeof out - length);
    std::memcpy(out + length, part.data(), n);
    length += n;
  }
  return length;
}

asio::awaitable<void> Connection::serve(const tcp::endpoint& remote) {
  remote_length_ = remote_text(remote, remote_);
  head_.headers.reserve(kInitialHeaders);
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
    close_after_ = !head_.keep_alive || loop_connections.stopping;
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
    if (close_after_ || loop_connections.stopping) break;
    compact(head_length_);
    if (head_.body_kind != BodyKind::kNone && !co_await discard_body()) break;
  }
  ::shutdown(socket_.native_handle(), SHUT_WR);
  socket_.close();
}

}  // namespace

void stop_keep_alive() {
  loop_connections.stopping = true;
  for (Connection* c = loop_connections.first; c != nullptr; c = c->next()) c->stop_if_idle();
}

size_t open_connections() {
  return open_count.load(std::memory_order_relaxed);
}

asio::awaitable<void> serve_connection(AcceptedSocket socket, tcp::endpoint remote,
                                       const Router& router, const std::vector<Handler>& handlers) {
  Connection connection(std::move(socket), router, handlers);
  co_await connection.serve(remote);
}

}  // namespace chat_relay::http
