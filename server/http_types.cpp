/*
 * Builds HTTP replies and tracks who owns an accepted connection's descriptor. Response headers
 * live in one serialized string that lookups, edits and removals scan line by line. The reply
 * helpers send a head carrying the exact body length, then the body, and stop at the first error.
 * An accepted descriptor is held either as a plain number or inside the asio socket; watching
 * moves it from the first place to the second, and releasing or closing works from whichever holds
 * it.
 */
#include "server/http_types.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "server/chars.hpp"

namespace chat_relay::http {
namespace {

// Finds the line "name: value\r\n" in a serialized header block.
// Returns [begin, end) of the whole line, or npos.
std::pair<size_t, size_t> find_line(std::string_view block, std::string_view name) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    // The length test keeps the index in bounds, and the colon test stops a search for "Content"
    // from matching "Content-Length".
    if (line.size() > name.size() && line[name.size()] == ':' &&
        chars::iequals(line.substr(0, name.size()), name)) {
      // The clamp covers a last line without a line break, where end is already the block size.
      return {pos, std::min(end + 2, block.size())};
    }
    pos = end + 2;
  }
  return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (chars::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Drops every earlier line of that name, so the new one goes to the end of the block. The value
// must not be a view obtained from get, since remove shifts the bytes it points at before add
// reads them.
void ResponseHeaders::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
  block_.append(name);
  block_.append(": ");
  size_t start = block_.size();
  block_.append(value);
  // A value carrying a line break would let whatever built it (a file name,
  // a request path) inject headers of its own: break nothing, blank it out.
  for (size_t i = start; i < block_.size(); ++i) {
    char c = block_[i];
    if (c == '\r' || c == '\n' || c == '\0') block_[i] = ' ';
  }
  block_.append("\r\n");
}

void ResponseHeaders::remove(std::string_view name) {
  // Erasing shifts the offsets, so each pass searches afresh until no duplicate is left.
  for (;;) {
    auto [begin, end] = find_line(block_, name);
    if (begin == std::string_view::npos) return;
    block_.erase(begin, end - begin);
  }
}

// Returns the first match as a view into the block, which any later change to the headers
// invalidates.
std::optional<std::string_view> ResponseHeaders::get(std::string_view name) const {
  auto [begin, end] = find_line(block_, name);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view line = std::string_view(block_).substr(begin, end - begin);
  // Skips the name, the colon and the one space that add always writes: for "Content-Length: 5"
  // that is 14 + 2 = 16 characters, leaving "5".
  line.remove_prefix(name.size() + 2);
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  return line;
}

// Existing references are escaped again: "&lt;" becomes "&amp;lt;". The text must not point into
// out, whose buffer may move as it grows.
void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// The body is held only as a view across the suspensions, so its bytes must outlive the awaited
// call.
asio::awaitable<std::error_code> Exchange::reply(int status, std::string_view body) {
  std::error_code ec = co_await write_head(status, body.size());
  if (!ec && !body.empty()) ec = co_await write_body(body);
  co_return ec;
}

asio::awaitable<std::error_code> Exchange::reply_error(int status, std::string_view text) {
  ResponseHeaders& h = headers();
  // write_head sends its own length, so one set earlier by the handler must not go out beside it.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  // The extra byte is the newline written last: "Not Found" is announced as 10 bytes.
  std::error_code ec = co_await write_head(status, text.size() + 1);
  if (!ec) ec = co_await write_body(text);
  if (!ec) ec = co_await write_body("\n");
  co_return ec;
}

namespace {

asio::io_context& loop_of(asio::ip::tcp::socket& socket) {
  // The socket's executor is type-erased, and target gives null unless it holds exactly this type.
  auto* loop = socket.get_executor().target<asio::io_context::executor_type>();
  // Sockets here are made on an io_context: the loop that serves them.
  if (loop == nullptr) std::abort();
  return loop->context();
}

}  // namespace

AcceptedSocket::AcceptedSocket(asio::io_context& loop, int fd, asio::ip::tcp protocol)
    : loop_(&loop), socket_(loop), fd_(fd), protocol_(protocol) {}

// The protocol is needed only to hand a descriptor to the reactor, which
// watches this one already.
AcceptedSocket::AcceptedSocket(asio::ip::tcp::socket&& socket)
    : loop_(&loop_of(socket)), socket_(std::move(socket)), protocol_(asio::ip::tcp::v4()) {}

// Taking the number and leaving -1 behind keeps the moved-from object's destructor from closing
// the descriptor.
AcceptedSocket::AcceptedSocket(AcceptedSocket&& other) noexcept
    : loop_(other.loop_),
      socket_(std::move(other.socket_)),
      fd_(std::exchange(other.fd_, -1)),
      protocol_(other.protocol_) {}

asio::ip::tcp::socket& AcceptedSocket::watch(boost::system::error_code& ec) {
  ec.clear();
  if (!socket_.is_open()) {
    if (fd_ < 0) {
      ec = asio::error::bad_descriptor;
      return socket_;
    }
    socket_.assign(protocol_, fd_, ec);
    // The asio socket owns the descriptor from here on; keeping the number too would close it
    // twice.
    if (!ec) fd_ = -1;
  }
  return socket_;
}

void AcceptedSocket::cancel() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.cancel(ignored);
}

// The caller must close what it gets. Operations still pending on a watched socket end as aborted.
int AcceptedSocket::release() {
  if (!socket_.is_open()) return std::exchange(fd_, -1);
  boost::system::error_code ec;
  int fd = socket_.release(ec);
  return ec ? -1 : fd;
}

void AcceptedSocket::close() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
  // Resetting to -1 makes a repeated close harmless, as when the destructor follows an explicit
  // one.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace chat_relay::http
