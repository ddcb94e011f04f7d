// The write side of a live WebSocket connection: one writer at a time holds
// the write role and sends its frame at once; the frames of the others queue
// and go out in arrival order, without holding up the writer that was first.
// Writers of one event loop that find the role taken put their frames
// together, and the loop hands them on as one queued write once per turn:
// one hand-over, one gathered send and one wake-up for all of them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "websocket/frame.hpp"
#include "websocket/transport.hpp"

namespace chat_relay {

// A data message that cannot be written whole within this time fails, and
// the recipient is dropped: a client that stopped reading (a dead phone, a
// frozen tab, a hostile peer) must not hold up its senders until TCP gives up,
// which can take many minutes. Ten seconds is far beyond any live client's
// hiccup on a chat message.
inline constexpr std::chrono::seconds kWriteTimeLimit{10};

// How soon after a thread's last send to a connection its next frame there
// counts as a repeat, to be gathered (write_text's gather_repeats): within a
// turn of a busy loop, not across the pause between a client's messages.
inline constexpr std::chrono::microseconds kGatherWindow{100};

// How long a control frame (pong, close reply, protocol-error close) waits
// for the write role before it is given up.
inline constexpr std::chrono::seconds kControlLockWait{1};

// Where the write side stands, or why one write failed. Once the side is no
// longer open, every later write fails at once with the same state. The
// console text is made from it only when asked for.
struct WriteState {
  enum class Kind : uint8_t {
    kOpen,        // frames go out (as a write's outcome: it went out)
    kCloseSent,   // our close frame is out, and nothing may follow it
    kClosed,      // the connection was dropped
    kTimedOut,    // a frame was not taken within its limit
    kWriteError,  // the stream refused a write; `error` is the errno
    kWaitError,   // waiting for the stream failed; `error` is the system error
    kNotSent,     // outcome only: a control frame given up, which ends nothing
  };
  Kind kind = Kind::kOpen;
  int error = 0;

  std::string text() const;
};

struct WriteResult {
  WriteState state;  // kOpen when the frame went out
  bool ok() const { return state.kind == WriteState::Kind::kOpen; }
  std::string failure_text() const { return state.text(); }
};

// A lock of one word. Writers to one recipient hold it only to queue or
// take frames, so a word that is spun on briefly and then slept on (a
// futex) serves as well as std::mutex, in 4 bytes instead of 40: every
// connection has one, idle or not.
class WordLock {
 public:
  void lock() {
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) wait();
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and someone may sleep on it
  void wait();

  std::atomic<uint32_t> state_{kFree};
};

class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  using Clock = std::chrono::steady_clock;
  class Write;

  // Starts writing one unfragmented text frame. Any task on any thread may
  // call it. Usually the write is done on return: the role was free and the
  // stream took the whole frame, or the write side has failed already.
  // Otherwise Write::finish() gives the outcome, awaited by a task that keeps
  // the connection alive until then (and soon: an unfinished write holds the
  // role, or holds back the frames its thread collected for this connection).
  // finish() runs on the event loop of the thread that called this, a loop
  // run by that one thread. Either way the payload has been sent or copied on
  // return, so the caller may reuse its buffer at once. `deadline` bounds the
  // whole write, waiting for the role included. Frames one thread writes go
  // out in the order it wrote them.
  //
  // With `gather_repeats`, a frame that follows one this thread sent here
  // less than kGatherWindow ago is collected as if the role were taken, even
  // when it is free: a loop whose sessions write many messages to one
  // recipient in a turn (many senders to one, or one sender's burst) then
  // sends them in one gathered write at the turn's end instead of one write
  // each. A lone message still goes out at once.
  Write write_text(std::string_view payload, Clock::time_point deadline,
                   bool gather_repeats = false);

 protected:
  explicit WriteQueue(Transport& transport) : transport_(transport) {}
  ~WriteQueue() = default;
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  Transport& transport() { return transport_; }
  // Writes a control frame, waiting at most kControlLockWait for the role.
  // kNotSent when it was given up, or when our close frame had gone out.
  boost::asio::awaitable<WriteResult> send_control(ws::Opcode opcode, std::string_view payload);
  // Fails every later write with kClosed. Returns false when the side was
  // closed already; `close_frame_sent` tells whether our close frame is out.
  bool mark_closed(bool& close_frame_sent);
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Heap bytes held for frames not sent yet: the queue and the unsent rest.
  // Only while no write is under way.
  size_t queue_held_bytes() const;

 private:
  enum class SendOutcome { kSent, kPending, kFailed };

  // A writer that found the write role taken: its frame waits in the queue,
  // and the role's holder sends it (batched with others) on the connection's
  // loop. The timer is made once the writer waits, on the writer's loop.
  struct Waiter {
    std::optional<boost::asio::steady_timer> timer;  // cancelled when done
    enum class State { kQueued, kTaken, kDone };
    State state = State::kQueued;  // guarded by queue_mutex_
    bool waiting = false;          // guarded by queue_mutex_: the timer is armed
    WriteResult result;            // set before kDone
  };
  struct QueuedWrite {
    std::string frame;  // header and payload
    std::shared_ptr<Waiter> waiter;
    Clock::time_point write_deadline;
    bool is_close = false;
    bool is_control = false;
  };

  // Where the sending of a taken batch stands: frames before `next` are
  // done, except that while `unfinished` the stream still has to take the
  // rest of frames [chunk_begin, next), which pending_ holds.
  struct SendCursor {
    size_t next = 0;
    size_t chunk_begin = 0;
    bool unfinished = false;
    Clock::time_point deadline;
  };

  // Frames of one thread's writers that found the write role taken (or
  // found frames of their thread still collected here), kept until the
  // thread's loop sends them together: see write_text().
  struct Outbox;
  Write start(ws::Opcode opcode, std::string_view payload, Clock::time_point wait_deadline,
              Clock::time_point write_deadline, bool gather_repeats = false);
  // The calling thread's number and the time, read once per write that may
  // gather: it tells whether the write repeats a recent send, and stamps the
  // send when it does not.
  struct SendStamp {
    uint32_t thread = 0;
    uint32_t us = 0;
    static SendStamp now();
  };
  // Under queue_mutex_: whether the stamp's thread sent frames here within
  // kGatherWindow before it; note_sent() records a send at the stamp.
  bool sent_lately(SendStamp stamp) const;
  void note_sent(SendStamp stamp);
  // Writes frames built already (an outbox's), as start() writes one.
  Write start_frames(std::string frames, Clock::time_point deadline);
  // With the write role held: sends the bytes at once, and gives the write
  // its outcome or leaves it to finish() (holding the role).
  void send_held(Write& write, const iovec* parts, size_t count, size_t total,
                 Clock::time_point write_deadline);
  // Queues a frame behind the role's holder, or takes the role when it has
  // been freed meanwhile (false; the entry is left as it was).
  bool queue_behind(Write& write, QueuedWrite& entry, Clock::time_point wait_deadline);
  // The calling thread's open outbox, or null; made when `make`. Under
  // queue_mutex_.
  std::shared_ptr<Outbox> thread_outbox(bool make);
  void unlink(Outbox* box);
  // Write::finish() of a frame in an outbox: the first one hands the
  // outbox to the loop, to be sent once the loop's turn is over.
  static boost::asio::awaitable<WriteResult> wait_outbox(std::shared_ptr<Outbox> box);
  // Hands the outbox to the loop of `executor` unless it was already.
  static void post_outbox(const std::shared_ptr<Outbox>& box,
                          const boost::asio::any_io_executor& executor);
  static void send_outbox(std::shared_ptr<Outbox> box);
  static boost::asio::awaitable<void> finish_outbox(std::shared_ptr<Outbox> box, Write write);
  // The outcome of a frame that failed while the side is in `state_`.
  WriteResult failed(bool is_control) const;
  void record(WriteState state);
  void mark_close_sent();
  SendOutcome send_now(const iovec* parts, size_t count, size_t total);
  boost::asio::awaitable<bool> flush_pending(Clock::time_point deadline);
  // Write::finish() of a writer that holds the role with bytes left.
  boost::asio::awaitable<WriteResult> finish_own(Clock::time_point deadline, bool is_close);
  // Write::finish() of a writer whose frame is queued.
  boost::asio::awaitable<WriteResult> wait_queued(std::shared_ptr<Waiter> waiter,
                                                  Clock::time_point deadline, bool is_control);
  // With the write role held: sends frames from the cursor on, in order and
  // without waiting, completing their writers chunk by chunk. Returns false
  // when the stream took a chunk only in part (see SendCursor).
  bool send_frames_now(std::vector<QueuedWrite>& frames, SendCursor& cursor);
  // Gives frames [first, last) their outcome and wakes their writers.
  void complete(std::vector<QueuedWrite>& frames, size_t first, size_t last, bool sent);
  // Takes the queued frames, or frees the write role when there are none.
  bool take_batch(std::vector<QueuedWrite>& batch);
  // Called by the role's holder once its own frame is out: frames that
  // queued meanwhile are tried once without waiting, and whatever the
  // stream does not take goes on from the connection's own loop. A writer
  // is never held up by other writers' frames.
  void release_role();
  // On the connection's loop, holding the role: finishes the batch, then
  // whatever queues meanwhile, then frees the role.
  boost::asio::awaitable<void> drain(std::shared_ptr<WriteQueue> self,
                                     std::vector<QueuedWrite> batch, SendCursor cursor);

  Transport& transport_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_frame_sent_{false};
  bool writing_ = false;  // guarded by queue_mutex_: the role is held
  mutable WordLock queue_mutex_;
  // The last thread that sent frames here itself, and when (in microseconds
  // of the steady clock, wrapping); guarded by queue_mutex_. Two words,
  // where a thread id and a time point would take four.
  uint32_t last_sender_ = 0;
  uint32_t last_sent_us_ = 0;
  std::vector<QueuedWrite> queue_;  // guarded by queue_mutex_
  // The open outboxes, at most one per writing thread; guarded by
  // queue_mutex_. An outbox's contents are its own thread's alone.
  Outbox* outboxes_ = nullptr;
  // Guarded by the write role.
  WriteState state_;
  // Bytes the stream has not taken yet, only while there are some: an
  // idle connection holds just the pointer.
  std::unique_ptr<std::string> pending_;
};

// A write begun by write_text(): done, or to be finished.
class WriteQueue::Write {
 public:
  bool done() const { return queue_ == nullptr; }
  // The outcome, once done().
  const WriteResult& result() const { return result_; }
  // Waits for the outcome of a write that is not done; gives it at once when
  // it is. The connection must stay alive until this completes.
  boost::asio::awaitable<WriteResult> finish();
  // The frame waits with others of this thread's for the write role (see
  // write_text()): finish() would wait for another thread's send.
  bool collected() const { return outbox_ != nullptr; }
  // For a collected frame whose finish() is awaited later: the frames
  // collected with it go on once the loop of `executor` (the caller's) has
  // run what it has ready, as the first finish() would have them go, even
  // if the caller suspends for something else meanwhile.
  void hand_on(const boost::asio::any_io_executor& executor) const;

 private:
  friend class WriteQueue;
  WriteQueue* queue_ = nullptr;     // set while not done
  std::shared_ptr<Waiter> waiter_;  // set while the frame is queued
  std::shared_ptr<Outbox> outbox_;  // set while the frame waits in its thread's outbox
  Clock::time_point deadline_;      // queued: of the wait; else of the write
  bool is_close_ = false;
  bool is_control_ = false;
  WriteResult result_;
};

}  // namespace chat_relay
