// The request and response types that HTTP handlers see, and the Exchange
// through which a handler answers (or takes over) its connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace chat_relay::http {

namespace asio = boost::asio;

struct Header {
  std::string_view name;   // as sent; compare without regard to case
  std::string_view value;  // leading and trailing spaces and tabs removed
};

// A parsed request. Every view points into the connection's read buffer or
// its decoded-path storage and is valid while the handler runs.
struct Request {
  std::string_view method;
  std::string_view target;    // the request target as sent
  std::string_view raw_path;  // path part of the target, escapes kept
  std::string_view path;      // raw_path percent-decoded
  std::string_view query;     // without the '?'
  bool has_query = false;
  int version_major = 1;
  int version_minor = 1;
  std::span<const Header> headers;
  std::string_view remote_address;  // "host:port" of the client

  // First value of the named header, if present.
  std::optional<std::string_view> header(std::string_view name) const;
  bool is_head() const { return method == "HEAD"; }
};

// Response headers, kept as one serialized block ("Name: value\r\n"...), so
// building a reply allocates nothing once the block has grown to its working
// size. Names are matched without regard to case.
class ResponseHeaders {
 public:
  void set(std::string_view name, std::string_view value);  // replaces
  void add(std::string_view name, std::string_view value);  // appends
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void clear() { block_.clear(); }
  std::string_view block() const { return block_; }

 private:
  std::string block_;
};

// Appends `text` with & < > " ' written as HTML character references.
void append_html_escaped(std::string& out, std::string_view text);

// The standard reason phrase of a status code ("Not Found"), or "" if none.
std::string_view reason_phrase(int status);

// An accepted connection's socket. Its descriptor is handed to the loop's
// reactor only once something has to wait for it: a request that is there
// by the time it is first read (the usual case under load) is read, answered
// and handed over at once, without the reactor's registration, its
// non-blocking ioctl and its removal, three system calls per connection.
// The descriptor is always non-blocking.
class AcceptedSocket {
 public:
  // Owns `fd`, a connected non-blocking socket of `protocol`, served on `loop`.
  AcceptedSocket(asio::io_context& loop, int fd, asio::ip::tcp protocol);
  // A socket the reactor of its loop (an io_context) watches already.
  explicit AcceptedSocket(asio::ip::tcp::socket&& socket);
  AcceptedSocket(AcceptedSocket&& other) noexcept;
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  ~AcceptedSocket() { close(); }

  // The descriptor, or -1 once closed or released.
  int native_handle() { return socket_.is_open() ? socket_.native_handle() : fd_; }
  bool is_open() { return native_handle() >= 0; }
  // Whether the reactor watches the descriptor already.
  bool watched() const { return socket_.is_open(); }
  // The socket as the reactor watches it, registered now if it was not. On
  // failure `ec` says why, and the descriptor stays as it was.
  asio::ip::tcp::socket& watch(boost::system::error_code& ec);
  // Cancels what waits on it (nothing can while it is not watched).
  void cancel();
  // Gives the descriptor up, out of the reactor if it was in it; -1 if closed.
  int release();
  void close();
  asio::io_context& loop() const { return *loop_; }

 private:
  asio::io_context* loop_;
  asio::ip::tcp::socket socket_;  // open only while watched
  int fd_ = -1;                   // ours while not watched
  asio::ip::tcp protocol_;
};

// What a handler gets when it takes the TCP connection over.
struct TakenConnection {
  AcceptedSocket socket;
  // Bytes the server had already read beyond the request head.
  std::string leftover;
};

// One request/response exchange on a connection. Handlers are coroutines
// that answer through it. For a HEAD request, body bytes are counted for
// Content-Length by the handler but never sent.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const Request& request() const = 0;
  virtual ResponseHeaders& headers() = 0;

  // Sends the status line and the headers set so far. When content_length is
  // given, "Content-Length" is sent with it and exactly that many body bytes
  // must follow; statuses 1xx, 204 and 304 never carry it.
  virtual asio::awaitable<std::error_code> write_head(int status,
                                                      std::optional<uint64_t> content_length) = 0;
  // Body bytes after write_head (not sent for HEAD).
  virtual asio::awaitable<std::error_code> write_body(std::string_view data) = 0;
  // `length` bytes of the open file `fd` from `offset`, streamed from the
  // kernel (not sent for HEAD).
  virtual asio::awaitable<std::error_code> write_file(int fd, uint64_t offset, uint64_t length) = 0;

  // A whole reply: head with Content-Length = body.size(), then the body.
  asio::awaitable<std::error_code> reply(int status, std::string_view body);
  // The error reply: "Content-Type: text/plain; charset=utf-8",
  // "X-Content-Type-Options: nosniff", body `text` and a newline.
  asio::awaitable<std::error_code> reply_error(int status, std::string_view text);

  // Hands the TCP connection to the caller; the server then neither reads,
  // writes nor closes it. Returns nullopt if a reply was already started.
  virtual std::optional<TakenConnection> take_connection() = 0;
};

// A handler of a route: an object holding whatever it needs to answer (a web
// root, a registry), so no handler reaches for globals.
using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// One entry of the route table: a path pattern (see Router::add) and the
// handler that serves the requests routed to it.
struct Route {
  std::string pattern;
  Handler handler;
};

}  // namespace chat_relay::http
