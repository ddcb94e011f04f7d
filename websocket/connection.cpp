#include "websocket/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace chat_relay {
namespace {

namespace asio = boost::asio;
using tcp_socket = asio::ip::tcp::socket;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Socket reads go through a buffer of this size. It belongs to the event
// loop's thread, not to the connection, so an idle connection holds no read
// buffer at all; bytes of a frame left over after a message are moved to
// the connection before anything can suspend.
constexpr size_t kReadBufferSize = 1024;
thread_local char loop_buffer[kReadBufferSize];

// Leftover input larger than this is given back once used up.
constexpr size_t kKeptUnreadCapacity = 2048;

constexpr std::string_view kCloseSent = "websocket: close sent";
constexpr std::string_view kClosedConnection = "use of closed network connection";
constexpr std::string_view kWriteTimedOut = "websocket: write timed out";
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

WebSocketConnection::WebSocketConnection(tcp_socket socket)
    : socket_(std::move(socket)), fd_(socket_.native_handle()) {
  boost::system::error_code ignored;
  socket_.native_non_blocking(true, ignored);
}

WebSocketConnection::~WebSocketConnection() {
  // The descriptor is closed only here, when nobody holds the connection any
  // more: a writer on another thread can never send to a descriptor number
  // that has been reused for a new client. The socket object itself is
  // destroyed on its own loop.
  auto executor = socket_.get_executor();
  auto destroy = [socket = std::move(socket_)]() mutable {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  asio::dispatch(executor, std::move(destroy));
}

void WebSocketConnection::close() {
  if (closed_.exchange(true)) return;
  boost::system::error_code ignored;
  if (close_frame_sent_.load(std::memory_order_acquire)) {
    // The client may still be sending, for instance the rest of a message
    // that was too big. Dropping the stream with its bytes unread would
    // answer them with a reset, and a reset makes the client's side throw
    // away the close frame it has not read yet: the client would see an
    // abnormal closure instead of the code. So only the sending side ends
    // now (the FIN follows the close frame), and the rest is read away.
    ::shutdown(fd_, SHUT_WR);
    socket_.cancel(ignored);
    auto task = linger(shared_from_this());
    asio::co_spawn(socket_.get_executor(), std::move(task), asio::detached);
    return;
  }
  ::shutdown(fd_, SHUT_RDWR);
  socket_.cancel(ignored);
}

asio::awaitable<void> WebSocketConnection::linger(std::shared_ptr<WebSocketConnection> self) {
  using namespace asio::experimental::awaitable_operators;
  thread_local char discard[64 * 1024];
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(kCloseLingerTime);
  size_t discarded = 0;
  while (discarded < kCloseLingerBytes) {
    ssize_t n = ::recv(fd_, discard, sizeof discard, 0);
    if (n > 0) {
      discarded += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;  // the client has closed its side too
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    auto readable = socket_.async_wait(tcp_socket::wait_read, use_nothrow);
    auto expired = timer.async_wait(use_nothrow);
    auto first = co_await (std::move(readable) || std::move(expired));
    if (first.index() == 1 || std::get<0>(std::get<0>(first))) break;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

bool WebSocketConnection::prefetch() {
  if (has_unread()) return true;
  ssize_t n;
  do {
    n = ::recv(fd_, loop_buffer, sizeof loop_buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  prefetched_ = true;
  prefetch_length_ = n;
  prefetch_errno_ = n < 0 ? errno : 0;
  return true;
}

void WebSocketConnection::record_failure(std::string text) {
  if (failure_.empty()) failure_ = std::move(text);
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
      int error = 0;
      if (prefetched_) {
        prefetched_ = false;
        n = prefetch_length_;
        error = prefetch_errno_;
      } else {
        n = ::recv(fd_, loop_buffer, sizeof loop_buffer, 0);
        if (n < 0) error = errno;
      }
      if (n == 0) {
        result.kind = ReadResult::Kind::kCloseFailure;
        result.close_code = 1006;
        ws::append_close_failure_text(result.failure_text, 1006, "unexpected EOF");
        co_return result;
      }
      if (n < 0) {
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          reader_.trim();
          auto [ec] = co_await socket_.async_wait(tcp_socket::wait_read, use_nothrow);
          if (ec) {
            result.kind = ReadResult::Kind::kOtherFailure;
            result.failure_text = closed_ ? std::string(kClosedConnection) : "read: " + ec.message();
            co_return result;
          }
          continue;
        }
        result.kind = ReadResult::Kind::kOtherFailure;
        result.failure_text = errno_text("read", error);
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
        bool dropped = false;
        WriteResult sent = co_await send_control(ws::Opcode::kPong, reader_.control_payload(), dropped);
        if (!sent.ok && !dropped) {
          result.kind = ReadResult::Kind::kOtherFailure;
          result.failure_text = std::move(sent.failure_text);
          co_return result;
        }
        continue;
      }
      case Kind::kClose: {
        uint16_t code = reader_.close_code();
        uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
        std::string_view reply(reinterpret_cast<const char*>(payload), code == 1005 ? 0 : 2);
        bool dropped = false;
        co_await send_control(ws::Opcode::kClose, reply, dropped);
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
        bool dropped = false;
        co_await send_control(ws::Opcode::kClose,
                              std::string_view(reinterpret_cast<const char*>(payload), length),
                              dropped);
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

WebSocketConnection::SendOutcome WebSocketConnection::send_now(const iovec* parts, size_t count,
                                                               size_t total) {
  if (closed_) {
    record_failure(std::string(kClosedConnection));
    return SendOutcome::kFailed;
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(total)) return SendOutcome::kSent;
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      record_failure(errno_text("write", errno));
      return SendOutcome::kFailed;
    }
    n = 0;
  }
  // The socket took part of it: keep the rest on the connection, so the
  // callers' bytes are no longer needed.
  size_t skip = static_cast<size_t>(n);
  pending_.clear();
  for (size_t i = 0; i < count; ++i) {
    size_t length = parts[i].iov_len;
    if (skip >= length) {
      skip -= length;
      continue;
    }
    pending_.append(static_cast<const char*>(parts[i].iov_base) + skip, length - skip);
    skip = 0;
  }
  return SendOutcome::kPending;
}

asio::awaitable<bool> WebSocketConnection::flush_pending(Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_at(deadline);
  size_t position = 0;
  while (position < pending_.size()) {
    if (closed_) {
      record_failure(std::string(kClosedConnection));
      break;
    }
    ssize_t n = ::send(fd_, pending_.data() + position, pending_.size() - position,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      position += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      record_failure(errno_text("write", errno));
      break;
    }
    auto writable = socket_.async_wait(tcp_socket::wait_write, use_nothrow);
    auto expired = timer.async_wait(use_nothrow);
    auto first = co_await (std::move(writable) || std::move(expired));
    if (first.index() == 1) {
      if (std::get<0>(std::get<1>(first))) continue;  // timer cancelled: not a timeout
      // The recipient has not taken the frame in time: fail this and every
      // later write at once, and drop the connection so its own session ends.
      record_failure(std::string(kWriteTimedOut));
      close();
      break;
    }
    if (auto [ec] = std::get<0>(first); ec) {
      record_failure(closed_ ? std::string(kClosedConnection) : "write: " + ec.message());
      break;
    }
  }
  bool complete = position >= pending_.size() && failure_.empty();
  if (pending_.capacity() > kKeptUnreadCapacity) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
  co_return complete;
}

asio::awaitable<WebSocketConnection::WriteResult> WebSocketConnection::write_frame(
    ws::Opcode opcode, std::string_view payload, Clock::time_point wait_deadline,
    Clock::time_point write_deadline, bool& dropped) {
  uint8_t header[ws::kMaxFrameHeader];
  size_t header_length = ws::write_frame_header(header, opcode, payload.size());
  bool is_control = opcode != ws::Opcode::kText;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(queue_mutex_);
    if (!writing_) writing_ = true;
    else waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  }
  if (waiter) {
    // Queued: copy the frame, since the caller's bytes may be reused once
    // this coroutine suspends. Built outside the lock, which every writer
    // to this recipient contends for.
    QueuedWrite entry;
    entry.frame.reserve(header_length + payload.size());
    entry.frame.append(reinterpret_cast<const char*>(header), header_length);
    entry.frame.append(payload);
    entry.waiter = waiter;
    entry.write_deadline = write_deadline;
    entry.is_close = opcode == ws::Opcode::kClose;
    entry.is_control = is_control;
    std::lock_guard guard(queue_mutex_);
    if (writing_) {
      queue_.push_back(std::move(entry));
    } else {
      // The holder finished meanwhile: take the role after all.
      writing_ = true;
      waiter.reset();
    }
  }

  if (!waiter) {
    // The fast path: one non-blocking sendmsg of header and payload.
    WriteResult result;
    if (!failure_.empty()) {
      dropped = is_control && failure_ == kCloseSent;
      result = {false, failure_};
    } else {
      iovec parts[2] = {{header, header_length},
                        {const_cast<char*>(payload.data()), payload.size()}};
      SendOutcome outcome = send_now(parts, payload.empty() ? 1 : 2, header_length + payload.size());
      bool sent = outcome == SendOutcome::kSent;
      if (outcome == SendOutcome::kPending) {
        auto flush = flush_pending(write_deadline);
        sent = co_await asio::co_spawn(socket_.get_executor(), std::move(flush), asio::use_awaitable);
      }
      if (!sent) {
        result = {false, failure_};
      } else if (opcode == ws::Opcode::kClose) {
        failure_ = kCloseSent;
        close_frame_sent_.store(true, std::memory_order_release);
      }
    }
    release_role();
    co_return result;
  }

  waiter->timer.expires_at(wait_deadline);
  for (;;) {
    co_await waiter->timer.async_wait(use_nothrow);
    std::lock_guard guard(queue_mutex_);
    if (waiter->state == Waiter::State::kDone) {
      dropped = waiter->dropped;
      co_return std::move(waiter->result);
    }
    if (waiter->state == Waiter::State::kQueued) {
      if (Clock::now() < wait_deadline) continue;  // woken early; wait on
      // Not taken in time: it never goes out.
      auto it = std::find_if(queue_.begin(), queue_.end(),
                             [&](const QueuedWrite& e) { return e.waiter == waiter; });
      if (it != queue_.end()) queue_.erase(it);
      dropped = is_control;
      co_return WriteResult{false, is_control ? std::string() : std::string(kWriteTimedOut)};
    }
    // Being sent right now: its outcome comes soon, bounded by the write
    // deadline of the batch.
    waiter->timer.expires_at(Clock::time_point::max());
  }
}

bool WebSocketConnection::send_frames_now(std::vector<QueuedWrite>& frames, SendCursor& cursor) {
  // Frames go out in order, as many per sendmsg as fit; a close frame ends
  // its chunk, since nothing may follow it on the wire.
  constexpr size_t kMaxParts = 256;
  while (cursor.next < frames.size()) {
    size_t first = cursor.next;
    iovec parts[kMaxParts];
    size_t count = 0;
    size_t total = 0;
    Clock::time_point deadline = Clock::time_point::max();
    while (cursor.next < frames.size() && count < kMaxParts) {
      QueuedWrite& e = frames[cursor.next++];
      parts[count++] = {e.frame.data(), e.frame.size()};
      total += e.frame.size();
      deadline = std::min(deadline, e.write_deadline);
      if (e.is_close) break;
    }
    SendOutcome outcome = failure_.empty() ? send_now(parts, count, total) : SendOutcome::kFailed;
    if (outcome == SendOutcome::kPending) {
      cursor.chunk_begin = first;
      cursor.unfinished = true;
      // The earliest limit of the chunk bounds it, so no writer in it waits
      // past its own.
      cursor.deadline = deadline;
      return false;
    }
    complete(frames, first, cursor.next, outcome == SendOutcome::kSent);
  }
  return true;
}

void WebSocketConnection::complete(std::vector<QueuedWrite>& frames, size_t first, size_t last,
                                   bool sent) {
  {
    std::lock_guard guard(queue_mutex_);
    for (size_t i = first; i < last; ++i) {
      QueuedWrite& e = frames[i];
      if (sent) {
        e.waiter->result = {};
      } else {
        e.waiter->result = {false, failure_};
        e.waiter->dropped = e.is_control && failure_ == kCloseSent;
      }
      e.waiter->state = Waiter::State::kDone;
    }
  }
  // Wake-ups go to other loops: outside the lock, and one post per loop
  // rather than per writer, since each post may have to wake a thread.
  std::vector<std::shared_ptr<Waiter>> waking;
  waking.reserve(last - first);
  for (size_t i = first; i < last; ++i) waking.push_back(frames[i].waiter);
  while (!waking.empty()) {
    auto executor = waking.front()->timer.get_executor();
    auto same = std::partition(waking.begin(), waking.end(), [&](const auto& w) {
      return w->timer.get_executor() != executor;
    });
    std::vector<std::shared_ptr<Waiter>> group(std::make_move_iterator(same),
                                               std::make_move_iterator(waking.end()));
    waking.erase(same, waking.end());
    auto wake = [group = std::move(group)] {
      for (const auto& w : group) w->timer.cancel();
    };
    asio::post(executor, std::move(wake));
  }
  if (sent && last > first && frames[last - 1].is_close) {
    failure_ = kCloseSent;
    close_frame_sent_.store(true, std::memory_order_release);
  }
}

bool WebSocketConnection::take_batch(std::vector<QueuedWrite>& batch) {
  std::lock_guard guard(queue_mutex_);
  batch.clear();
  if (queue_.empty()) {
    writing_ = false;  // the role is free again
    return false;
  }
  batch.swap(queue_);
  for (QueuedWrite& e : batch) e.waiter->state = Waiter::State::kTaken;
  return true;
}

void WebSocketConnection::release_role() {
  // One batch is tried right here, since no thread has to be woken for
  // what the socket takes at once; waiting for the socket, and any later
  // batch, is the connection's own loop's work.
  std::vector<QueuedWrite> batch;
  if (!take_batch(batch)) return;
  SendCursor cursor;
  if (send_frames_now(batch, cursor)) {
    if (!take_batch(batch)) return;
    cursor = {};
  }
  // The drain holds the connection from the moment it is made, not only
  // once it starts running on the loop.
  auto task = drain(shared_from_this(), std::move(batch), cursor);
  asio::co_spawn(socket_.get_executor(), std::move(task), asio::detached);
}

WebSocketConnection::TryWrite WebSocketConnection::try_write_text(std::string_view payload,
                                                                  WriteResult& result) {
  {
    std::lock_guard guard(queue_mutex_);
    if (writing_) return TryWrite::kBusy;
    writing_ = true;
  }
  if (!failure_.empty()) {
    result = {false, failure_};
  } else {
    uint8_t header[ws::kMaxFrameHeader];
    size_t header_length = ws::write_frame_header(header, ws::Opcode::kText, payload.size());
    iovec parts[2] = {{header, header_length}, {const_cast<char*>(payload.data()), payload.size()}};
    SendOutcome outcome = send_now(parts, payload.empty() ? 1 : 2, header_length + payload.size());
    if (outcome == SendOutcome::kPending) return TryWrite::kUnfinished;
    result = outcome == SendOutcome::kSent ? WriteResult{} : WriteResult{false, failure_};
  }
  release_role();
  return TryWrite::kDone;
}

asio::awaitable<WebSocketConnection::WriteResult> WebSocketConnection::finish_write(
    Clock::time_point deadline) {
  auto flush = flush_pending(deadline);
  bool sent = co_await asio::co_spawn(socket_.get_executor(), std::move(flush), asio::use_awaitable);
  WriteResult result = sent ? WriteResult{} : WriteResult{false, failure_};
  release_role();
  co_return result;
}

asio::awaitable<void> WebSocketConnection::drain(std::shared_ptr<WebSocketConnection> self,
                                                 std::vector<QueuedWrite> batch,
                                                 SendCursor cursor) {
  for (;;) {
    if (cursor.unfinished) {
      bool sent = co_await flush_pending(cursor.deadline);
      cursor.unfinished = false;
      complete(batch, cursor.chunk_begin, cursor.next, sent);
    }
    if (send_frames_now(batch, cursor)) {
      if (!take_batch(batch)) co_return;
      cursor = {};
    }
  }
}

asio::awaitable<WebSocketConnection::WriteResult> WebSocketConnection::write_text(
    std::string_view payload, Clock::time_point deadline) {
  bool dropped = false;
  co_return co_await write_frame(ws::Opcode::kText, payload, deadline, deadline, dropped);
}

asio::awaitable<WebSocketConnection::WriteResult> WebSocketConnection::send_control(
    ws::Opcode opcode, std::string_view payload, bool& dropped) {
  auto now = Clock::now();
  co_return co_await write_frame(opcode, payload, now + kControlLockWait, now + kWriteTimeLimit,
                                 dropped);
}

}  // namespace chat_relay
