#include "websocket/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace chat_relay {
namespace {

namespace asio = boost::asio;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Stream reads go through a buffer of this size. It belongs to the event
// loop's thread, not to the connection, so an idle connection holds no read
// buffer at all; bytes of a frame left over after a message are moved to
// the connection before anything can suspend.
constexpr size_t kReadBufferSize = 1024;
thread_local char loop_buffer[kReadBufferSize];

// Leftover input larger than this is given back once used up.
constexpr size_t kKeptUnreadCapacity = 2048;

constexpr std::string_view kClosedConnection = "use of closed network connection";
constexpr std::string_view kReadLimit = "websocket: read limit exceeded";

std::string errno_text(std::string_view operation, int error) {
  std::string text(operation);
  text.append(": ");
  const char* message = std::strerror(error);
  for (const char* p = message; *p; ++p) {
    text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  }
  return text;
}

}  // namespace

void WebSocketConnection::close() {
  bool close_frame_sent = false;
  if (!mark_closed(close_frame_sent)) return;
  if (close_frame_sent) {
    // The client may still be sending, for instance the rest of a message
    // that was too big. Dropping the stream with its bytes unread would
    // answer them with a reset, and a reset makes the client's side throw
    // away the close frame it has not read yet: the client would see an
    // abnormal closure instead of the code. So only the sending side ends
    // now (the FIN follows the close frame), and the rest is read away.
    transport().shutdown(Transport::Shutdown::kWrite);
    transport().cancel();
    auto self = std::static_pointer_cast<WebSocketConnection>(shared_from_this());
    auto task = linger(std::move(self));
    asio::co_spawn(executor(), std::move(task), asio::detached);
    return;
  }
  transport().shutdown(Transport::Shutdown::kBoth);
  transport().cancel();
}

asio::awaitable<void> WebSocketConnection::linger(std::shared_ptr<WebSocketConnection> self) {
  using namespace asio::experimental::awaitable_operators;
  thread_local char discard[64 * 1024];
  asio::steady_timer timer(executor());
  timer.expires_after(kCloseLingerTime);
  size_t discarded = 0;
  while (discarded < kCloseLingerBytes) {
    ssize_t n = transport().try_read(discard, sizeof discard);
    if (n > 0) {
      discarded += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;  // the client has closed its side too
    if (n != -EAGAIN) break;
    auto readable = transport().wait_readable();
    auto expired = timer.async_wait(use_nothrow);
    auto first = co_await (std::move(readable) || std::move(expired));
    if (first.index() == 1 || std::get<0>(std::get<0>(first))) break;
  }
  transport().shutdown(Transport::Shutdown::kBoth);
}

bool WebSocketConnection::prefetch() {
  if (has_unread()) return true;
  ssize_t n = transport().try_read(loop_buffer, sizeof loop_buffer);
  if (n == -EAGAIN) return false;
  prefetched_ = true;
  prefetch_result_ = n;
  return true;
}

void WebSocketConnection::keep_unread(std::span<char> rest) {
  unread_.assign(rest.data(), rest.size());
  unread_pos_ = 0;
}

asio::awaitable<WebSocketConnection::ReadResult> WebSocketConnection::read_message() {
  using Kind = ws::ReadEvent::Kind;
  ReadResult result;
  for (;;) {
    std::span<char> input;
    bool from_unread = unread_pos_ < unread_.size();
    if (from_unread) {
      input = std::span<char>(unread_.data() + unread_pos_, unread_.size() - unread_pos_);
    } else {
      if (unread_.capacity() > kKeptUnreadCapacity) std::string().swap(unread_);
      unread_.clear();
      unread_pos_ = 0;
      ssize_t n;
      if (prefetched_) {
        prefetched_ = false;
        n = prefetch_result_;
      } else {
        n = transport().try_read(loop_buffer, sizeof loop_buffer);
      }
      if (n == 0) {
        result.kind = ReadResult::Kind::kCloseFailure;
        result.close_code = 1006;
        ws::append_close_failure_text(result.failure_text, 1006, "unexpected EOF");
        co_return result;
      }
      if (n == -EAGAIN) {
        reader_.trim();
        auto [ec] = co_await transport().wait_readable();
        if (ec) {
          result.kind = ReadResult::Kind::kOtherFailure;
          result.failure_text = closed() ? std::string(kClosedConnection) : "read: " + ec.message();
          co_return result;
        }
        continue;
      }
      if (n < 0) {
        result.kind = ReadResult::Kind::kOtherFailure;
        result.failure_text = errno_text("read", static_cast<int>(-n));
        co_return result;
      }
      input = std::span<char>(loop_buffer, static_cast<size_t>(n));
    }

    ws::ReadEvent event = reader_.feed(input);
    if (from_unread) {
      unread_pos_ += event.consumed;
    } else if (event.kind != Kind::kNeedMore && event.consumed < input.size()) {
      keep_unread(input.subspan(event.consumed));
    }

    switch (event.kind) {
      case Kind::kNeedMore:
      case Kind::kPong:
        continue;
      case Kind::kMessage:
        result.kind = ReadResult::Kind::kMessage;
        result.type = reader_.message_type();
        result.payload = reader_.message();
        co_return result;
      case Kind::kPing: {
        WriteResult sent = co_await send_control(ws::Opcode::kPong, reader_.control_payload());
        if (!sent.ok() && sent.state.kind != WriteState::Kind::kNotSent) {
          result.kind = ReadResult::Kind::kOtherFailure;
          result.failure_text = sent.failure_text();
          co_return result;
        }
        continue;
      }
      case Kind::kClose: {
        uint16_t code = reader_.close_code();
        uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
        std::string_view reply(reinterpret_cast<const char*>(payload), code == 1005 ? 0 : 2);
        co_await send_control(ws::Opcode::kClose, reply);
        result.kind = ReadResult::Kind::kCloseFailure;
        result.close_code = code;
        ws::append_close_failure_text(result.failure_text, code, reader_.close_reason());
        co_return result;
      }
      case Kind::kProtocolError:
      case Kind::kTooBig: {
        bool too_big = event.kind == Kind::kTooBig;
        uint8_t payload[125];
        size_t length = too_big ? ws::write_close_payload(payload, 1009, "")
                                : ws::write_close_payload(payload, 1002, reader_.error_reason());
        co_await send_control(ws::Opcode::kClose,
                              std::string_view(reinterpret_cast<const char*>(payload), length));
        result.kind = ReadResult::Kind::kOtherFailure;
        result.failure_text =
            too_big ? std::string(kReadLimit) : "websocket: " + std::string(reader_.error_reason());
        co_return result;
      }
      case Kind::kLengthOverflow:
        result.kind = ReadResult::Kind::kOtherFailure;
        result.failure_text = kReadLimit;
        co_return result;
    }
  }
}

}  // namespace chat_relay
