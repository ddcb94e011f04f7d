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
#include <memory>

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

// A string's own object holds short texts; only a longer one is on the heap.
size_t heap_bytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

}  // namespace

asio::awaitable<WriteResult> WebSocketConnection::send_close(uint16_t code,
                                                             std::string_view reason) {
  uint8_t payload[125];
  size_t length = ws::write_close_payload(payload, code, reason);
  co_return co_await send_control(ws::Opcode::kClose,
                                  std::string_view(reinterpret_cast<const char*>(payload), length));
}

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
  asio::steady_timer timer(executor());
  timer.expires_after(kCloseLingerTime);
  size_t discarded = 0;
  while (discarded < kCloseLingerBytes) {
    ssize_t n = transport().try_discard(kCloseLingerBytes - discarded);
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

// Between messages a connection gives its reading state back; the loop
// keeps one spare for the next connection that reads, so a busy loop does
// not allocate one per message.
std::unique_ptr<WebSocketConnection::ReadState>& WebSocketConnection::spare_read_state() {
  thread_local std::unique_ptr<ReadState> spare;
  return spare;
}

WebSocketConnection::ReadState& WebSocketConnection::read_state() {
  if (!read_) {
    read_ = std::move(spare_read_state());
    if (!read_) read_ = std::make_unique<ReadState>();
  }
  return *read_;
}

void WebSocketConnection::release_read_state() {
  if (!read_ || has_unread() || !read_->reader.at_message_boundary()) return;
  // Made anew, not assigned: a string assigned a short one keeps its own
  // buffer, and nothing of the last message may go with the state.
  std::destroy_at(read_.get());
  std::construct_at(read_.get());
  std::unique_ptr<ReadState>& spare = spare_read_state();
  if (!spare) {
    spare = std::move(read_);
  } else {
    read_.reset();
  }
}

size_t WebSocketConnection::held_bytes() const {
  size_t bytes = queue_held_bytes();
  if (read_) bytes += sizeof(ReadState) + read_->reader.held_bytes() + heap_bytes(read_->unread);
  return bytes;
}

size_t WebSocketConnection::loop_held_bytes() {
  const std::unique_ptr<ReadState>& spare = spare_read_state();
  if (!spare) return 0;
  return sizeof(ReadState) + spare->reader.held_bytes() + heap_bytes(spare->unread);
}

ssize_t WebSocketConnection::read_some(char* data, size_t size) {
  ssize_t n = transport().try_read(data, size);
  drained_mark_ = n > 0 && static_cast<size_t>(n) < size ? transport().readiness_mark() : 0;
  return n;
}

bool WebSocketConnection::drained_since_read() {
  return drained_mark_ != 0 && drained_mark_ == transport().readiness_mark();
}

bool WebSocketConnection::prefetch() {
  if (has_unread()) return true;
  // A message that came in one short read, the usual case, leaves the
  // stream empty: the read that would only say so is saved.
  if (drained_since_read()) {
    drained_mark_ = 0;
    release_read_state();
    return false;
  }
  ssize_t n = read_some(loop_buffer, sizeof loop_buffer);
  if (n == -EAGAIN) {
    release_read_state();
    return false;
  }
  prefetched_ = true;
  prefetch_result_ = static_cast<int16_t>(n);
  return true;
}

bool WebSocketConnection::prefetch_kept() {
  if (has_unread() || prefetched_) return true;
  ssize_t n = read_some(loop_buffer, sizeof loop_buffer);
  if (n == -EAGAIN) {
    release_read_state();
    return false;
  }
  if (n > 0) {
    ReadState& state = read_state();
    state.unread.assign(loop_buffer, static_cast<size_t>(n));
    state.unread_pos = 0;
    return true;
  }
  // The end of the stream or an error: no bytes to keep, only the result.
  prefetched_ = true;
  prefetch_result_ = static_cast<int16_t>(n);
  return true;
}

asio::awaitable<WebSocketConnection::ReadResult> WebSocketConnection::read_message(
    BeforeReadWait* before_wait) {
  using Kind = ws::ReadEvent::Kind;
  ReadResult result;
  // Released only by prefetch(), between messages: the reference holds.
  ReadState& state = read_state();
  ws::FrameReader& reader = state.reader;
  for (;;) {
    std::span<char> input;
    std::span<char> room;
    bool from_unread = state.unread_pos < state.unread.size();
    if (from_unread) {
      input = std::span<char>(state.unread.data() + state.unread_pos,
                              state.unread.size() - state.unread_pos);
    } else {
      if (state.unread.capacity() > kKeptUnreadCapacity) std::string().swap(state.unread);
      state.unread.clear();
      state.unread_pos = 0;
      ssize_t n;
      if (prefetched_) {
        prefetched_ = false;
        n = prefetch_result_;
      } else {
        // A long payload is read straight into the message, not through
        // the loop's buffer a kilobyte at a time.
        room = reader.payload_room(kReadBufferSize);
        n = room.empty() ? read_some(loop_buffer, sizeof loop_buffer)
                         : read_some(room.data(), room.size());
      }
      if (n == 0) {
        result.kind = ReadResult::Kind::kCloseFailure;
        result.close_code = 1006;
        ws::append_close_failure_text(result.failure_text, 1006, "unexpected EOF");
        co_return result;
      }
      if (n == -EAGAIN) {
        if (before_wait != nullptr) {
          // Then read again before waiting: bytes that came meanwhile
          // raised no event anyone waited for.
          co_await std::exchange(before_wait, nullptr)->run();
          continue;
        }
        reader.trim();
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
      if (room.empty())
        input = std::span<char>(loop_buffer, static_cast<size_t>(n));
      else
        input = room.first(static_cast<size_t>(n));
    }

    ws::ReadEvent event;
    if (!room.empty()) {
      event = reader.feed_payload(input.size());
    } else {
      event = reader.feed(input);
      if (from_unread) {
        state.unread_pos += event.consumed;
      } else if (event.kind != Kind::kNeedMore && event.consumed < input.size()) {
        std::span<char> rest = input.subspan(event.consumed);
        state.unread.assign(rest.data(), rest.size());
        state.unread_pos = 0;
      }
    }

    switch (event.kind) {
      case Kind::kNeedMore:
      case Kind::kPong:
        continue;
      case Kind::kMessage:
        result.kind = ReadResult::Kind::kMessage;
        result.type = reader.message_type();
        result.payload = reader.message();
        co_return result;
      case Kind::kPing: {
        WriteResult sent = co_await send_control(ws::Opcode::kPong, reader.control_payload());
        if (!sent.ok() && sent.state.kind != WriteState::Kind::kNotSent) {
          result.kind = ReadResult::Kind::kOtherFailure;
          result.failure_text = sent.failure_text();
          co_return result;
        }
        continue;
      }
      case Kind::kClose: {
        uint16_t code = reader.close_code();
        uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
        std::string_view reply(reinterpret_cast<const char*>(payload), code == 1005 ? 0 : 2);
        co_await send_control(ws::Opcode::kClose, reply);
        result.kind = ReadResult::Kind::kCloseFailure;
        result.close_code = code;
        ws::append_close_failure_text(result.failure_text, code, reader.close_reason());
        co_return result;
      }
      case Kind::kProtocolError:
      case Kind::kTooBig: {
        bool too_big = event.kind == Kind::kTooBig;
        uint8_t payload[125];
        size_t length = too_big ? ws::write_close_payload(payload, 1009, "")
                                : ws::write_close_payload(payload, 1002, reader.error_reason());
        co_await send_control(ws::Opcode::kClose,
                              std::string_view(reinterpret_cast<const char*>(payload), length));
        result.kind = ReadResult::Kind::kOtherFailure;
        result.failure_text =
            too_big ? std::string(kReadLimit) : "websocket: " + std::string(reader.error_reason());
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
