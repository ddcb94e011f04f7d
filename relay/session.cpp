#include "relay/session.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "relay/connection_registry.hpp"
#include "relay/relay_step.hpp"
#include "relay/token.hpp"
#include "server/console.hpp"
#include "server/metrics.hpp"
#include "websocket/block_pool.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"
#include "websocket/polled_transport.hpp"
#include "websocket/socket_io.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPrefix = "/usr/";

// Messages a session handles in a row, without waiting, before it lets the
// other connections of its loop run.
constexpr int kMessagesBeforeYield = 16;

// The close frame of a graceful stop: the client may come back at once,
// elsewhere or here after a restart.
constexpr uint16_t kGoingAway = 1001;
constexpr std::string_view kGoingAwayReason = "going away";

class Session;

// The sessions of this thread's event loop, for a graceful stop: two
// pointers in each session, and nothing else per connection. A session is
// linked in and out on its loop. When the loops are torn down after they
// stopped, sessions destroyed on the tearing thread still unlink from their
// neighbours (all of their own loop), and the head they may set on that
// thread is read by no one again.
struct LoopSessions {
  Session* first = nullptr;
  bool going_away = false;
};
thread_local LoopSessions loop_sessions;
std::atomic<size_t> live_count{0};

asio::awaitable<void> say_going_away(std::shared_ptr<WebSocketConnection> connection) {
  co_await connection->send_close(kGoingAway, kGoingAwayReason);
}

void start_going_away(const std::shared_ptr<WebSocketConnection>& connection) {
  asio::co_spawn(connection->executor(), say_going_away(connection), asio::detached);
}

metrics::TokenRejection rejection_metric(TokenRejection reason) {
  switch (reason) {
    case TokenRejection::kMissing:
      return metrics::TokenRejection::kMissing;
    case TokenRejection::kMalformed:
      return metrics::TokenRejection::kMalformed;
    case TokenRejection::kBadSignature:
      return metrics::TokenRejection::kBadSignature;
    case TokenRejection::kExpired:
      return metrics::TokenRejection::kExpired;
    case TokenRejection::kNotYetValid:
      return metrics::TokenRejection::kNotYetValid;
    case TokenRejection::kWrongSubject:
      return metrics::TokenRejection::kWrongSubject;
  }
  return metrics::TokenRejection::kMalformed;
}

void upgrade_error(std::string_view name) {
  console::write_out({"Upgrade Error for ", console::escaped(name), " : \n"});
}

asio::awaitable<void> failure_reply(http::Exchange& exchange, int status) {
  metrics::count_handshake(status);
  http::ResponseHeaders& headers = exchange.headers();
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Sec-Websocket-Version", "13");
  std::string body(http::reason_phrase(status));
  body.push_back('\n');
  co_await exchange.reply(status, body);
}

// The longest address text the HTTP side gives a request.
constexpr size_t kRemoteAddressCapacity = 64;

// Everything a client's session keeps between its messages. Its destructor
// ends the session: it closes the connection, then removes the name, on
// every way out, an escaping exception included. While the connection is
// idle the armed readability wait owns it (the transport calls the handler
// exactly once, even after close()); while messages are handled, the
// coroutine that handles them does.
class Session {
 public:
  Session(std::shared_ptr<WebSocketConnection> connection, std::string name,
          std::string remote_address, const RelayContext& relay)
      : connection_(std::move(connection)), name_(std::move(name)), relay_(relay) {
    remote_length_ = remote_address.copy(remote_address_, sizeof remote_address_);
    metrics::connection_opened();
    live_count.fetch_add(1, std::memory_order_relaxed);
    next_ = loop_sessions.first;
    if (next_ != nullptr) next_->prev_ = this;
    loop_sessions.first = this;
    // Started after the stop began (its upgrade was under way).
    if (loop_sessions.going_away) start_going_away(connection_);
  }
  ~Session() {
    metrics::connection_closed();
    connection_->close();
    relay_.registry.Unregister(name_, connection_.get());
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      loop_sessions.first = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    live_count.fetch_sub(1, std::memory_order_release);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // A session lives as long as its client: from the pool of such records,
  // not between the loop's short-lived blocks (see BlockPool).
  static void* operator new(size_t size) {
    if (size != sizeof(Session)) return ::operator new(size);
    return BlockPool::of_this_thread<sizeof(Session), alignof(Session)>().allocate();
  }
  static void operator delete(void* block, size_t size) {
    if (size != sizeof(Session)) {
      ::operator delete(block);
      return;
    }
    BlockPool::deallocate(block);
  }

  // Handles what the client has sent already, or waits for it.
  static void begin(std::unique_ptr<Session> session);
  // Waits, holding nothing but the session's address, for the client's next
  // bytes, then handles them. Only right after a read found none: the wait
  // may report only what arrives after that read.
  static void wait(std::unique_ptr<Session> session);

  const std::shared_ptr<WebSocketConnection>& connection() const { return connection_; }
  Session* next() const { return next_; }

 private:
  // Handles messages for as long as the client's bytes keep coming, then
  // waits again, or ends the session when a read fails.
  static asio::awaitable<void> handle_messages(std::unique_ptr<Session> session);
  void start_handling();

  std::shared_ptr<WebSocketConnection> connection_;
  std::string name_;
  // Inline, not a heap string: the session's only block is its own.
  char remote_address_[kRemoteAddressCapacity];
  size_t remote_length_ = 0;
  const RelayContext& relay_;
  Session* prev_ = nullptr;
  Session* next_ = nullptr;
};

void Session::begin(std::unique_ptr<Session> session) {
  if (session->connection_->prefetch_kept()) {
    session.release()->start_handling();
  } else {
    wait(std::move(session));
  }
}

void Session::wait(std::unique_ptr<Session> session) {
  Session* idle = session.release();
  // One pointer: it fits the handler's own storage, so arming allocates
  // nothing. Whatever the wait ends with, even a cancel() after a write
  // timed out on another thread, the read that follows tells the session
  // what to do.
  auto ready = [idle](const boost::system::error_code&) { idle->start_handling(); };
  idle->connection_->when_readable(std::move(ready));
}

void Session::start_handling() {
  std::unique_ptr<Session> self(this);
  auto executor = connection_->executor();
  asio::co_spawn(executor, handle_messages(std::move(self)), asio::detached);
}

asio::awaitable<void> Session::handle_messages(std::unique_ptr<Session> session) {
  // A failure that escapes is reported here rather than by the spawn's
  // completion handler, which would have to carry a copy of the address
  // into every run. The session still ends first, as on any way out.
  std::string failure;
  try {
    const std::shared_ptr<WebSocketConnection>& connection = session->connection_;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Decoding scratch, for this run only: it goes when the connection is
    // idle again.
    JsonResponse scratch;
    // Writes still under way while the next messages are read: finished
    // before the session waits or lets the loop's others run.
    PendingForwards pending;
    int without_waiting = 0;
    for (;;) {
      bool left_pending = false;
      if (!co_await Receive_and_forward(connection, session->name_, scratch, session->relay_,
                                        pending, left_pending)) {
        break;
      }
      if (!left_pending) Hold_console_lines(executor, "forwarded\n");
      if (++without_waiting == kMessagesBeforeYield) {
        // A client whose socket always has more must not keep the loop from
        // the other connections on it. (Before prefetch: its bytes sit in
        // the loop's buffer until read_message takes them.)
        without_waiting = 0;
        if (!pending.empty()) co_await pending.finish();
        co_await asio::post(asio::use_awaitable);
      }
      if (!connection->prefetch()) {
        if (!pending.empty()) {
          // Bytes that came while the writes finished raised no event
          // anyone waited for: look again before waiting.
          co_await pending.finish();
          if (connection->prefetch()) continue;
        }
        wait(std::move(session));
        co_return;
      }
    }
    // Held like the others; the removal line, queued when the session
    // ends just after, comes behind it.
    Hold_console_lines(executor, "error while forwarding\n");
    co_return;
  } catch (const std::exception& e) {
    console::append_escaped(failure, e.what());
  } catch (...) {
    failure = "unknown failure";
  }
  std::string remote(session->remote_address_, session->remote_length_);
  session.reset();
  console::log_error({"http: panic serving ", remote, ": ", failure});
}

}  // namespace

void close_sessions_going_away() {
  loop_sessions.going_away = true;
  for (Session* s = loop_sessions.first; s != nullptr; s = s->next()) {
    start_going_away(s->connection());
  }
}

size_t live_sessions() {
  return live_count.load(std::memory_order_acquire);
}

void start_session(std::shared_ptr<WebSocketConnection> connection, std::string name,
                   std::string remote_address, const RelayContext& relay) {
  Session::begin(std::make_unique<Session>(std::move(connection), std::move(name),
                                           std::move(remote_address), relay));
}

asio::awaitable<void> HandleWebsocket(http::Exchange& exchange, const RelayContext& relay,
                                      const SignedNames* signed_names) {
  std::string_view path = exchange.request().path;
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  // The request's views die with the HTTP side of the connection.
  std::string name(path);
  std::string remote_address(exchange.request().remote_address);

  // With signed names, the token is checked first: a request without an
  // acceptable one learns nothing else of the endpoint, and a page can tell
  // a refused token (403) from anything else with a plain GET. The name is
  // the path's, the query left out: no token is part of a console line.
  if (signed_names != nullptr) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::optional<TokenRejection> refused =
        verify_token(request_token(exchange.request()), name, signed_names->keys, now);
    if (refused) {
      metrics::count(rejection_metric(*refused));
      co_await failure_reply(exchange, 403);
      upgrade_error(name);
      co_return;
    }
  }
  ws::HandshakeCheck check = ws::check_handshake(exchange.request());
  if (check.status != 0) {
    co_await failure_reply(exchange, check.status);
    upgrade_error(name);
    co_return;
  }
  // The connection cannot be taken once a reply has been started or the
  // connection handed over already; either way no reply of ours can follow.
  std::optional<http::TakenConnection> taken = exchange.take_connection();
  if (!taken) {
    metrics::count_handshake(0);
    upgrade_error(name);
    co_return;
  }
  if (!taken->leftover.empty()) {
    // The client did not wait for the reply: no WebSocket client does that.
    taken->socket.close();
    metrics::count_handshake(0);
    upgrade_error(name);
    co_return;
  }
  ws::SwitchingProtocolsReply reply(check.accept.text());
  std::string_view text = reply.text();
  // The reply nearly always fits the socket's buffer at once: it is sent
  // without an asynchronous operation, which would cost a trip through the
  // poller and leave behind a block that the idle connection's wait then
  // takes. Only what the socket does not take is waited for. (The accepted
  // socket is non-blocking already.)
  boost::system::error_code write_error;
  size_t sent = 0;
  iovec whole{const_cast<char*>(text.data()), text.size()};
  ssize_t n = socket_io::try_write(taken->socket.native_handle(), &whole, 1);
  if (n >= 0) {
    sent = static_cast<size_t>(n);
  } else if (n != -EAGAIN) {
    write_error.assign(static_cast<int>(-n), boost::system::system_category());
  }
  if (!write_error && sent < text.size()) {
    auto rest = asio::buffer(text.data() + sent, text.size() - sent);
    asio::ip::tcp::socket& socket = taken->socket.watch(write_error);
    if (!write_error) {
      auto [error, written] =
          co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
      write_error = error;
    }
  }
  if (write_error) {
    taken->socket.close();
    metrics::count_handshake(0);
    upgrade_error(name);
    co_return;
  }

  metrics::count_handshake(101);
  asio::io_context& loop = taken->socket.loop();
  auto connection = make_connection<PolledTransport>(loop, taken->socket.release());
  taken.reset();
  // The registration line goes out with the other lines of this turn.
  Flush_console_at_turn_end(co_await asio::this_coro::executor);
  relay.registry.Register(name, connection);
  // The session goes on from the connection's loop, with no coroutine of
  // this request's: the HTTP side's frames and buffers are freed for the
  // life of the session.
  auto executor = connection->executor();
  auto start = [connection = std::move(connection), name = std::move(name),
                remote = std::move(remote_address), &relay]() mutable {
    start_session(std::move(connection), std::move(name), std::move(remote), relay);
  };
  asio::dispatch(executor, std::move(start));
}

http::Handler websocket_handler(const RelayContext& relay, const SignedNames* signed_names) {
  return [&relay, signed_names](http::Exchange& exchange) {
    return HandleWebsocket(exchange, relay, signed_names);
  };
}

}  // namespace chat_relay
