// A live WebSocket connection in the server role: read one whole message
// (owning session only), write one text message (any task), close.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <sys/uio.h>

#include "websocket/frame.hpp"
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <vector>

namespace chat_relay {

// A data message that cannot be written whole within this time fails, and
// the recipient is dropped: a client that stopped reading (a dead phone, a
// frozen tab, a hostile peer) must not hold up its senders until TCP gives up,
// which can take many minutes. Ten seconds is far beyond any live client's
// hiccup on a chat message.
inline constexpr std::chrono::seconds kWriteTimeLimit{10};

// How long a control frame (pong, close reply, protocol-error close) waits
// for the write lock before it is given up.
inline constexpr std::chrono::seconds kControlLockWait{1};

// After the server's close frame, what the client still sends is read and
// thrown away for at most this long and this much, before the stream is
// dropped (see close()).
inline constexpr std::chrono::seconds kCloseLingerTime{2};
inline constexpr size_t kCloseLingerBytes = 8 * 1024 * 1024;

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  struct ReadResult {
    enum class Kind { kMessage, kCloseFailure, kOtherFailure };
    Kind kind = Kind::kMessage;
    ws::MessageType type = ws::MessageType::kText;
    // The message. Valid until the caller's next suspension point or read.
    std::string_view payload;
    int close_code = 0;
    std::string failure_text;  // for both failure kinds
  };

  struct WriteResult {
    bool ok = true;
    std::string failure_text;
  };

  explicit WebSocketConnection(boost::asio::ip::tcp::socket socket);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Reads one whole message, answering control frames on the way. Only the
  // owning session calls it, one call at a time, on the connection's loop.
  boost::asio::awaitable<ReadResult> read_message();

  // Writes one unfragmented text frame under the write lock. Any task may call
  // it. The payload is copied (or sent) before the first suspension, so the
  // caller may reuse its buffer as soon as this coroutine first yields.
  // `deadline` bounds the whole write, waiting for the lock included.
  boost::asio::awaitable<WriteResult> write_text(std::string_view payload,
                                                 Clock::time_point deadline);

  // The same write without a coroutine, for callers that write many
  // messages from one handler: kDone with `result` set when the write role
  // was free and the socket took the whole frame (or the connection had
  // failed already); kBusy, with nothing sent, when another writer holds the
  // role (use write_text); kUnfinished when the socket took only part of the
  // frame: the rest is kept, the role stays held, and finish_write() must
  // follow.
  enum class TryWrite { kDone, kBusy, kUnfinished };
  TryWrite try_write_text(std::string_view payload, WriteResult& result);
  // After kUnfinished: sends the rest of the frame by `deadline`, frees the
  // write role and gives the outcome.
  boost::asio::awaitable<WriteResult> finish_write(Clock::time_point deadline);

  // Drops the TCP stream without a close frame. Reads and writes that are
  // blocked fail, and so does every later one. When a close frame has gone
  // out, the sending side ends at once and what the client still sends is
  // discarded for a short while first (kCloseLingerTime). Runs on the
  // connection's loop (the owning session's task).
  void close();

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // Completes when the socket has bytes (or an error) to read. A session
  // waits here between messages, so an idle connection holds only its
  // session's frame; read_message() then usually finds its bytes at once.
  auto wait_readable() {
    return socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                              boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  bool has_unread() const { return unread_pos_ < unread_.size(); }

  // Tries one non-blocking read ahead of read_message(). Returns true when
  // read_message() can go on without waiting (bytes, end of stream or an
  // error are at hand); false when the socket is empty and the session
  // should wait_readable() first. Saves re-arming the poller for every
  // message when the client sends faster than one at a time. The bytes stay
  // in the loop's buffer, so read_message() must follow without suspending.
  bool prefetch();

 private:
  enum class SendOutcome { kSent, kPending, kFailed };

  // A writer that found the write role taken: its frame waits here, and the
  // role's holder sends it (batched with others) on the connection's loop.
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;  // cancelled when done; expires at the wait limit
    enum class State { kQueued, kTaken, kDone };
    State state = State::kQueued;  // guarded by queue_mutex_
    WriteResult result;            // set before kDone
    bool dropped = false;          // a control frame given up
  };
  struct QueuedWrite {
    std::string frame;  // header and payload
    std::shared_ptr<Waiter> waiter;
    Clock::time_point write_deadline;
    bool is_close = false;
    bool is_control = false;
  };

  // Where the sending of a taken batch stands: frames before `next` are
  // done, except that while `unfinished` the socket still has to take the
  // rest of frames [chunk_begin, next), which pending_ holds.
  struct SendCursor {
    size_t next = 0;
    size_t chunk_begin = 0;
    bool unfinished = false;
    Clock::time_point deadline;
  };

  SendOutcome send_now(const iovec* parts, size_t count, size_t total);
  boost::asio::awaitable<bool> flush_pending(Clock::time_point deadline);
  // Writes one frame: at once when the write role is free, else queued.
  boost::asio::awaitable<WriteResult> write_frame(ws::Opcode opcode, std::string_view payload,
                                                  Clock::time_point wait_deadline,
                                                  Clock::time_point write_deadline, bool& dropped);
  // With the write role held: sends frames from the cursor on, in order and
  // without waiting, completing their writers chunk by chunk. Returns false
  // when the socket took a chunk only in part (see SendCursor).
  bool send_frames_now(std::vector<QueuedWrite>& frames, SendCursor& cursor);
  // Gives frames [first, last) their outcome and wakes their writers.
  void complete(std::vector<QueuedWrite>& frames, size_t first, size_t last, bool sent);
  // Takes the queued frames, or frees the write role when there are none.
  bool take_batch(std::vector<QueuedWrite>& batch);
  // Called by the role's holder once its own frame is out: frames that
  // queued meanwhile are tried once without waiting, and whatever the
  // socket does not take goes on from the connection's own loop. A writer
  // is never held up by other writers' frames.
  void release_role();
  // On the connection's loop, holding the role: finishes the batch, then
  // whatever queues meanwhile, then frees the role.
  boost::asio::awaitable<void> drain(std::shared_ptr<WebSocketConnection> self,
                                     std::vector<QueuedWrite> batch, SendCursor cursor);
  boost::asio::awaitable<WriteResult> send_control(ws::Opcode opcode, std::string_view payload,
                                                   bool& dropped);
  // The lingering part of close().
  boost::asio::awaitable<void> linger(std::shared_ptr<WebSocketConnection> self);
  void record_failure(std::string text);
  void keep_unread(std::span<char> rest);

  boost::asio::ip::tcp::socket socket_;
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_frame_sent_{false};

  // Read side: owning session only.
  ws::FrameReader reader_;
  std::string unread_;  // bytes read from the socket and not yet fed
  size_t unread_pos_ = 0;
  bool prefetched_ = false;  // the loop's buffer holds the result of prefetch()
  int prefetch_errno_ = 0;
  ssize_t prefetch_length_ = 0;

  // Write side. One writer at a time holds the write role; frames of the
  // others queue and go out in arrival order.
  std::mutex queue_mutex_;
  bool writing_ = false;            // guarded by queue_mutex_
  std::vector<QueuedWrite> queue_;  // guarded by queue_mutex_
  // Guarded by the write role.
  std::string failure_;  // the recorded write failure; empty while none
  std::string pending_;  // bytes the socket has not taken yet
};

}  // namespace chat_relay
