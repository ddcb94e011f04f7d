#include "websocket/write_queue.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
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

constexpr uint32_t kGatherWindowUs = static_cast<uint32_t>(kGatherWindow.count());

// A small number for the calling thread, never 0.
uint32_t this_thread_number() {
  static std::atomic<uint32_t> next{1};
  thread_local uint32_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

uint32_t now_us() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

WriteQueue::SendStamp WriteQueue::SendStamp::now() {
  return {this_thread_number(), now_us()};
}

bool WriteQueue::sent_lately(SendStamp stamp) const {
  return last_sender_ == stamp.thread && stamp.us - last_sent_us_ < kGatherWindowUs;
}

void WriteQueue::note_sent(SendStamp stamp) {
  last_sender_ = stamp.thread;
  last_sent_us_ = stamp.us;
}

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

WriteQueue::Write WriteQueue::write_text(std::string_view payload, Clock::time_point deadline,
                                         bool gather_repeats) {
  return start(ws::Opcode::kText, payload, deadline, deadline, gather_repeats);
}

// Why frames collect per thread. A writer that finds the role taken would
// otherwise queue its frame on its own, and the holder's thread would wake
// its loop for it alone: with senders on many loops writing to one busy
// recipient, nearly every frame then costs a wake-up of a sleeping thread
// and goes out in a send of its own, and more loops relay such a load more
// slowly than one. Instead the frames one loop's writers have for this
// connection wait in the loop's outbox until the loop has run what was
// ready (every session of the loop that had a message has written it), and
// go on as one queued write: one gathered send, and one wake-up for the lot
// when another thread sends them. While a thread has an outbox open here,
// its later frames join it too, so they never overtake its earlier ones.
struct WriteQueue::Outbox : std::enable_shared_from_this<Outbox> {
  ~Outbox() {
    // Every writer gave up before the outbox was handed on: nothing of it
    // goes out.
    if (open) {
      std::lock_guard guard(queue->queue_mutex_);
      queue->unlink(this);
    }
  }
  void complete(WriteResult outcome) {
    done = true;
    result = outcome;
    auto writers = std::move(waiting);
    // Run here, on the loop: each writer goes on at once, as its own write
    // would have let it.
    for (auto& writer : writers) std::move(writer)(result);
  }

  std::shared_ptr<WriteQueue> queue;
  std::thread::id thread;
  Outbox* next = nullptr;  // in queue->outboxes_ while open
  bool open = true;        // guarded by the queue's mutex
  bool posted = false;     // handed to the loop
  bool done = false;
  std::string frames;
  Clock::time_point deadline = Clock::time_point::max();
  asio::any_io_executor executor;
  std::vector<asio::any_completion_handler<void(WriteResult)>> waiting;
  WriteResult result;
};

std::shared_ptr<WriteQueue::Outbox> WriteQueue::thread_outbox(bool make) {
  auto me = std::this_thread::get_id();
  for (Outbox* box = outboxes_; box != nullptr; box = box->next) {
    // Alive: only this thread holds references to it.
    if (box->thread == me) return box->shared_from_this();
  }
  if (!make) return nullptr;
  auto box = std::make_shared<Outbox>();
  box->queue = shared_from_this();
  box->thread = me;
  box->next = outboxes_;
  outboxes_ = box.get();
  return box;
}

void WriteQueue::unlink(Outbox* box) {
  for (Outbox** at = &outboxes_; *at != nullptr; at = &(*at)->next) {
    if (*at == box) {
      *at = box->next;
      break;
    }
  }
  box->open = false;
}

WriteQueue::Write WriteQueue::start(ws::Opcode opcode, std::string_view payload,
                                    Clock::time_point wait_deadline,
                                    Clock::time_point write_deadline, bool gather_repeats) {
  Write write;
  write.is_close_ = opcode == ws::Opcode::kClose;
  write.is_control_ = opcode != ws::Opcode::kText;
  uint8_t header[ws::kMaxFrameHeader];
  size_t header_length = ws::write_frame_header(header, opcode, payload.size());
  bool taken = false;
  std::shared_ptr<Outbox> box;
  {
    std::lock_guard guard(queue_mutex_);
    if (!write.is_control_ && outboxes_ != nullptr) box = thread_outbox(false);
    SendStamp stamp;
    bool repeat = false;
    if (gather_repeats && !box && !writing_) {
      stamp = SendStamp::now();
      repeat = sent_lately(stamp);
    }
    if (!write.is_control_ && !box && (writing_ || repeat)) box = thread_outbox(true);
    if (!box) {
      taken = writing_;
      writing_ = true;
      // Only a write that found the role free gets here untaken, and its
      // stamp was read above.
      if (!taken && gather_repeats) note_sent(stamp);
    }
  }
  if (box) {
    // Copied, since the caller's bytes may be reused once this returns;
    // outside the lock, as the outbox is this thread's alone.
    box->frames.append(reinterpret_cast<const char*>(header), header_length);
    box->frames.append(payload);
    box->deadline = std::min(box->deadline, write_deadline);
    write.queue_ = this;
    write.outbox_ = std::move(box);
    return write;
  }
  if (taken) {
    // A control frame: queued on its own, since its reader waits for it.
    // The frame is built outside the lock, which every writer to this
    // recipient contends for.
    QueuedWrite entry;
    entry.frame.reserve(header_length + payload.size());
    entry.frame.append(reinterpret_cast<const char*>(header), header_length);
    entry.frame.append(payload);
    entry.waiter = std::make_shared<Waiter>();
    entry.write_deadline = write_deadline;
    entry.is_close = write.is_close_;
    entry.is_control = true;
    if (queue_behind(write, entry, wait_deadline)) return write;
  }
  // The fast path: one non-blocking gathered write of header and payload.
  iovec parts[2] = {{header, header_length}, {const_cast<char*>(payload.data()), payload.size()}};
  send_held(write, parts, payload.empty() ? 1 : 2, header_length + payload.size(), write_deadline);
  return write;
}

WriteQueue::Write WriteQueue::start_frames(std::string frames, Clock::time_point deadline) {
  Write write;
  bool taken = false;
  {
    std::lock_guard guard(queue_mutex_);
    taken = writing_;
    writing_ = true;
    // While this loop keeps writing here every turn, its frames keep being
    // gathered.
    if (!taken) note_sent(SendStamp::now());
  }
  if (taken) {
    QueuedWrite entry;
    entry.frame = std::move(frames);
    entry.waiter = std::make_shared<Waiter>();
    entry.write_deadline = deadline;
    if (queue_behind(write, entry, deadline)) return write;
    frames = std::move(entry.frame);
  }
  iovec whole{frames.data(), frames.size()};
  send_held(write, &whole, 1, frames.size(), deadline);
  return write;
}

bool WriteQueue::queue_behind(Write& write, QueuedWrite& entry, Clock::time_point wait_deadline) {
  std::lock_guard guard(queue_mutex_);
  if (writing_) {
    write.queue_ = this;
    write.waiter_ = entry.waiter;
    write.deadline_ = wait_deadline;
    queue_.push_back(std::move(entry));
    return true;
  }
  // The holder finished meanwhile: take the role after all.
  writing_ = true;
  return false;
}

void WriteQueue::send_held(Write& write, const iovec* parts, size_t count, size_t total,
                           Clock::time_point write_deadline) {
  if (state_.kind != WriteState::Kind::kOpen) {
    write.result_ = failed(write.is_control_);
  } else {
    SendOutcome outcome = send_now(parts, count, total);
    if (outcome == SendOutcome::kPending) {
      // The role stays held until finish() has sent the rest.
      write.queue_ = this;
      write.deadline_ = write_deadline;
      return;
    }
    if (outcome == SendOutcome::kFailed) {
      write.result_ = failed(write.is_control_);
    } else if (write.is_close_) {
      mark_close_sent();
    }
  }
  release_role();
}

asio::awaitable<WriteResult> WriteQueue::wait_outbox(std::shared_ptr<Outbox> box) {
  if (box->done) co_return box->result;
  if (!box->posted) post_outbox(box, co_await asio::this_coro::executor);
  Outbox* waited = box.get();
  auto join = [waited](auto handler) { waited->waiting.emplace_back(std::move(handler)); };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(WriteResult)>(
      join, asio::use_awaitable);
}

void WriteQueue::post_outbox(const std::shared_ptr<Outbox>& box,
                             const asio::any_io_executor& executor) {
  if (box->posted) return;
  // Posted behind what the loop has ready now: the sessions of this loop
  // that have a message in hand write it first, into this outbox.
  box->posted = true;
  box->executor = executor;
  auto send = [box] { send_outbox(box); };
  asio::post(box->executor, std::move(send));
}

void WriteQueue::Write::hand_on(const asio::any_io_executor& executor) const {
  if (outbox_) post_outbox(outbox_, executor);
}

void WriteQueue::send_outbox(std::shared_ptr<Outbox> box) {
  WriteQueue& queue = *box->queue;
  {
    std::lock_guard guard(queue.queue_mutex_);
    queue.unlink(box.get());
  }
  Write write = queue.start_frames(std::move(box->frames), box->deadline);
  if (write.done()) {
    box->complete(write.result());
    return;
  }
  auto executor = box->executor;
  asio::co_spawn(executor, finish_outbox(std::move(box), std::move(write)), asio::detached);
}

asio::awaitable<void> WriteQueue::finish_outbox(std::shared_ptr<Outbox> box, Write write) {
  WriteResult result = co_await write.finish();
  // The writers go on from a handler of their loop, not from inside this
  // coroutine.
  auto executor = box->executor;
  auto wake = [box = std::move(box), result] { box->complete(result); };
  asio::post(executor, std::move(wake));
}

asio::awaitable<WriteResult> WriteQueue::Write::finish() {
  WriteQueue* queue = std::exchange(queue_, nullptr);
  if (queue == nullptr) co_return result_;
  if (outbox_) {
    result_ = co_await wait_outbox(std::move(outbox_));
  } else if (waiter_) {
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
  // A few batches are tried right here, since no thread has to be woken
  // for what the stream takes at once: with many loops writing to one busy
  // recipient, the next batch is often queued while this one goes out, and
  // leaving it to the recipient's loop would make every other writer wait
  // for that loop to wake. Waiting for the stream, and what is still queued
  // after those few, is the connection's own loop's work.
  constexpr int kBatchesHere = 4;
  std::vector<QueuedWrite> batch;
  if (!take_batch(batch)) return;
  SendCursor cursor;
  for (int tried = 1; send_frames_now(batch, cursor); ++tried) {
    if (!take_batch(batch)) return;
    cursor = {};
    if (tried == kBatchesHere) break;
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
