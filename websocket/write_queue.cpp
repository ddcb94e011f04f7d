#include "websocket/write_queue.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "server/metrics.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

void WordLock::wait() {
  // A writer holds the lock for a few instructions: spin a little before
  // going to sleep, which costs two system calls.
  constexpr int kSpins = 64;
  for (int i = 0; i < kSpins; ++i) {
    uint32_t expected = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire)) {
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // From here on the lock is marked contended, so its holder wakes a
  // sleeper when it lets go.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    state_.wait(kContended, std::memory_order_relaxed);
  }
}

std::string WriteState::text() const {
  switch (kind) {
    case Kind::kOpen:
    case Kind::kNotSent:
      return {};
    case Kind::kCloseSent:
      return "websocket: close sent";
    case Kind::kClosed:
      return "use of closed network connection";
    case Kind::kTimedOut:
      return "websocket: write timed out";
    case Kind::kWriteError: {
      std::string text = "write: ";
      for (const char* p = std::strerror(error); *p; ++p) {
        text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
      }
      return text;
    }
    case Kind::kWaitError:
      return "write: " +
             boost::system::error_code(error, boost::system::system_category()).message();
  }
  return {};
}

void WriteQueue::record(WriteState state) {
  if (state_.kind == WriteState::Kind::kOpen) state_ = state;
}

WriteResult WriteQueue::failed(bool is_control) const {
  // After our close frame a control frame has nothing left to say: that
  // ends nothing for the reader that sent it.
  if (is_control && state_.kind == WriteState::Kind::kCloseSent) {
    return {{WriteState::Kind::kNotSent}};
  }
  return {state_};
}

void WriteQueue::mark_close_sent() {
  state_ = {WriteState::Kind::kCloseSent};
  close_frame_sent_.store(true, std::memory_order_release);
}

bool WriteQueue::mark_closed(bool& close_frame_sent) {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  close_frame_sent = close_frame_sent_.load(std::memory_order_acquire);
  return true;
}

WriteQueue::SendOutcome WriteQueue::send_now(const iovec* parts, size_t count, size_t total) {
  if (closed()) {
    record({WriteState::Kind::kClosed});
    return SendOutcome::kFailed;
  }
  ssize_t n = transport_.try_write(parts, count);
  if (n == static_cast<ssize_t>(total)) return SendOutcome::kSent;
  if (n < 0) {
    if (n != -EAGAIN) {
      record({WriteState::Kind::kWriteError, static_cast<int>(-n)});
      return SendOutcome::kFailed;
    }
    n = 0;
  }
  // The stream took part of it: keep the rest here, so the callers' bytes
  // are no longer needed.
  size_t skip = static_cast<size_t>(n);
  if (!pending_) pending_ = std::make_unique<std::string>();
  std::string& pending = *pending_;
  pending.clear();
  for (size_t i = 0; i < count; ++i) {
    size_t length = parts[i].iov_len;
    if (skip >= length) {
      skip -= length;
      continue;
    }
    pending.append(static_cast<const char*>(parts[i].iov_base) + skip, length - skip);
    skip = 0;
  }
  return SendOutcome::kPending;
}

asio::awaitable<bool> WriteQueue::flush_pending(Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(transport_.executor());
  timer.expires_at(deadline);
  size_t position = 0;
  std::string& pending = *pending_;
  while (position < pending.size()) {
    if (closed()) {
      record({WriteState::Kind::kClosed});
      break;
    }
    iovec rest{pending.data() + position, pending.size() - position};
    ssize_t n = transport_.try_write(&rest, 1);
    if (n > 0) {
      position += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && n != -EAGAIN) {
      record({WriteState::Kind::kWriteError, static_cast<int>(-n)});
      break;
    }
    auto writable = transport_.wait_writable();
    auto expired = timer.async_wait(use_nothrow);
    auto first = co_await (std::move(writable) || std::move(expired));
    if (first.index() == 1) {
      if (std::get<0>(std::get<1>(first))) continue;  // timer cancelled: not a timeout
      // The recipient has not taken the frame in time: fail this and every
      // later write at once, and drop the connection so its own session ends.
      // (No close frame can be out yet: nothing is written after one.)
      record({WriteState::Kind::kTimedOut});
      metrics::add(metrics::Slot::kWriteTimeouts);
      bool close_frame_sent = false;
      if (mark_closed(close_frame_sent)) {
        transport_.shutdown(Transport::Shutdown::kBoth);
        transport_.cancel();
      }
      break;
    }
    if (auto [ec] = std::get<0>(first); ec) {
      record(closed() ? WriteState{WriteState::Kind::kClosed}
                      : WriteState{WriteState::Kind::kWaitError, ec.value()});
      break;
    }
  }
  bool complete = position >= pending.size() && state_.kind == WriteState::Kind::kOpen;
  pending_.reset();
  co_return complete;
}

WriteQueue::Write WriteQueue::write_text(std::string_view payload, Clock::time_point deadline) {
  return start(ws::Opcode::kText, payload, deadline, deadline);
}

WriteQueue::Write WriteQueue::start(ws::Opcode opcode, std::string_view payload,
                                    Clock::time_point wait_deadline,
                                    Clock::time_point write_deadline) {
  Write write;
  write.is_close_ = opcode == ws::Opcode::kClose;
  write.is_control_ = opcode != ws::Opcode::kText;
  uint8_t header[ws::kMaxFrameHeader];
  size_t header_length = ws::write_frame_header(header, opcode, payload.size());
  bool taken = false;
  {
    std::lock_guard guard(queue_mutex_);
    taken = writing_;
    writing_ = true;
  }
  if (taken) {
    // Queued: copy the frame, since the caller's bytes may be reused once
    // this returns. Built outside the lock, which every writer to this
    // recipient contends for.
    QueuedWrite entry;
    entry.frame.reserve(header_length + payload.size());
    entry.frame.append(reinterpret_cast<const char*>(header), header_length);
    entry.frame.append(payload);
    entry.waiter = std::make_shared<Waiter>();
    entry.write_deadline = write_deadline;
    entry.is_close = write.is_close_;
    entry.is_control = write.is_control_;
    std::lock_guard guard(queue_mutex_);
    if (writing_) {
      write.queue_ = this;
      write.waiter_ = entry.waiter;
      write.deadline_ = wait_deadline;
      queue_.push_back(std::move(entry));
      return write;
    }
    // The holder finished meanwhile: take the role after all.
    writing_ = true;
  }

  // The fast path: one non-blocking gathered write of header and payload.
  if (state_.kind != WriteState::Kind::kOpen) {
    write.result_ = failed(write.is_control_);
  } else {
    iovec parts[2] = {{header, header_length}, {const_cast<char*>(payload.data()), payload.size()}};
    SendOutcome outcome = send_now(parts, payload.empty() ? 1 : 2, header_length + payload.size());
    if (outcome == SendOutcome::kPending) {
      // The role stays held until finish() has sent the rest.
      write.queue_ = this;
      write.deadline_ = write_deadline;
      return write;
    }
    if (outcome == SendOutcome::kFailed) {
      write.result_ = failed(write.is_control_);
    } else if (write.is_close_) {
      mark_close_sent();
    }
  }
  release_role();
  return write;
}

asio::awaitable<WriteResult> WriteQueue::Write::finish() {
  WriteQueue* queue = std::exchange(queue_, nullptr);
  if (queue == nullptr) co_return result_;
  if (waiter_) {
    result_ = co_await queue->wait_queued(std::move(waiter_), deadline_, is_control_);
  } else {
    result_ = co_await queue->finish_own(deadline_, is_close_);
  }
  co_return result_;
}

asio::awaitable<WriteResult> WriteQueue::finish_own(Clock::time_point deadline, bool is_close) {
  // Waiting on the stream belongs on the connection's own loop.
  auto flush = flush_pending(deadline);
  bool sent = co_await asio::co_spawn(transport_.executor(), std::move(flush), asio::use_awaitable);
  WriteResult result;
  if (!sent) {
    result = failed(false);
  } else if (is_close) {
    mark_close_sent();
  }
  release_role();
  co_return result;
}

asio::awaitable<WriteResult> WriteQueue::wait_queued(std::shared_ptr<Waiter> waiter,
                                                     Clock::time_point deadline, bool is_control) {
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard guard(queue_mutex_);
    if (waiter->state == Waiter::State::kDone) co_return std::move(waiter->result);
    waiter->timer.emplace(std::move(executor));
    waiter->waiting = true;
  }
  // Nothing can cancel the timer before the wait below is armed: the wake-up
  // is posted to this coroutine's own loop.
  waiter->timer->expires_at(deadline);
  for (;;) {
    co_await waiter->timer->async_wait(use_nothrow);
    std::lock_guard guard(queue_mutex_);
    if (waiter->state == Waiter::State::kDone) co_return std::move(waiter->result);
    if (waiter->state == Waiter::State::kQueued) {
      if (Clock::now() < deadline) continue;  // woken early; wait on
      // Not taken in time: it never goes out.
      auto it = std::find_if(queue_.begin(), queue_.end(),
                             [&](const QueuedWrite& e) { return e.waiter == waiter; });
      if (it != queue_.end()) queue_.erase(it);
      co_return WriteResult{
          {is_control ? WriteState::Kind::kNotSent : WriteState::Kind::kTimedOut}};
    }
    // Being sent right now: its outcome comes soon, bounded by the write
    // deadline of the batch.
    waiter->timer->expires_at(Clock::time_point::max());
  }
}

asio::awaitable<WriteResult> WriteQueue::send_control(ws::Opcode opcode, std::string_view payload) {
  auto now = Clock::now();
  Write write = start(opcode, payload, now + kControlLockWait, now + kWriteTimeLimit);
  if (write.done()) co_return write.result();
  co_return co_await write.finish();
}

bool WriteQueue::send_frames_now(std::vector<QueuedWrite>& frames, SendCursor& cursor) {
  // Frames go out in order, as many per gathered write as fit; a close frame
  // ends its chunk, since nothing may follow it on the wire.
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
    SendOutcome outcome = state_.kind == WriteState::Kind::kOpen ? send_now(parts, count, total)
                                                                 : SendOutcome::kFailed;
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

void WriteQueue::complete(std::vector<QueuedWrite>& frames, size_t first, size_t last, bool sent) {
  // Wake-ups go to other loops: outside the lock, and one post per loop
  // rather than per writer, since each post may have to wake a thread.
  std::vector<std::shared_ptr<Waiter>> waking;
  waking.reserve(last - first);
  {
    std::lock_guard guard(queue_mutex_);
    for (size_t i = first; i < last; ++i) {
      QueuedWrite& e = frames[i];
      e.waiter->result = sent ? WriteResult{} : failed(e.is_control);
      e.waiter->state = Waiter::State::kDone;
      // A writer that is not waiting yet finds its outcome when it does.
      if (e.waiter->waiting) waking.push_back(e.waiter);
    }
  }
  while (!waking.empty()) {
    auto executor = waking.front()->timer->get_executor();
    auto same = std::partition(waking.begin(), waking.end(),
                               [&](const auto& w) { return w->timer->get_executor() != executor; });
    std::vector<std::shared_ptr<Waiter>> group(std::make_move_iterator(same),
                                               std::make_move_iterator(waking.end()));
    waking.erase(same, waking.end());
    auto wake = [group = std::move(group)] {
      for (const auto& w : group) w->timer->cancel();
    };
    asio::post(executor, std::move(wake));
  }
  if (sent && last > first && frames[last - 1].is_close) mark_close_sent();
}

size_t WriteQueue::queue_held_bytes() const {
  std::lock_guard guard(queue_mutex_);
  size_t bytes = queue_.capacity() * sizeof(QueuedWrite);
  for (const QueuedWrite& e : queue_) bytes += e.frame.capacity();
  if (pending_) bytes += sizeof(std::string) + pending_->capacity() + 1;
  return bytes;
}

bool WriteQueue::take_batch(std::vector<QueuedWrite>& batch) {
  std::lock_guard guard(queue_mutex_);
  batch.clear();
  if (queue_.empty()) {
    writing_ = false;  // the role is free again
    // The room a burst of writers made goes with it: every queued write
    // allocates its frame anyway, so this costs a burst little, and an idle
    // recipient keeps none.
    if (queue_.capacity() != 0) std::vector<QueuedWrite>().swap(queue_);
    return false;
  }
  batch.swap(queue_);
  for (QueuedWrite& e : batch) e.waiter->state = Waiter::State::kTaken;
  return true;
}

void WriteQueue::release_role() {
  // One batch is tried right here, since no thread has to be woken for
  // what the stream takes at once; waiting for the stream, and any later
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
  asio::co_spawn(transport_.executor(), std::move(task), asio::detached);
}

asio::awaitable<void> WriteQueue::drain(std::shared_ptr<WriteQueue> self,
                                        std::vector<QueuedWrite> batch, SendCursor cursor) {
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

}  // namespace chat_relay
