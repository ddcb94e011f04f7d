// A live WebSocket connection in the server role: read one whole message
// (owning session only), write text messages (any task, see WriteQueue),
// close. It runs over a Transport: a TCP socket in the server, a scripted
// stream in tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "websocket/block_pool.hpp"
#include "websocket/frame.hpp"
#include "websocket/transport.hpp"
#include "websocket/write_queue.hpp"

namespace chat_relay {

// After the server's close frame, what the client still sends is read and
// thrown away for at most this long and this much, before the stream is
// dropped (see close()).
inline constexpr std::chrono::seconds kCloseLingerTime{2};
inline constexpr size_t kCloseLingerBytes = 8 * 1024 * 1024;

// What a reader has left running and must finish before a read waits for
// the client's next bytes, which may never come: work that must not be
// held up by a client that sends half a message and stops.
class BeforeReadWait {
 public:
  virtual boost::asio::awaitable<void> run() = 0;

 protected:
  ~BeforeReadWait() = default;
};

class WebSocketConnection : public WriteQueue {
 public:
  struct ReadResult {
    enum class Kind { kMessage, kCloseFailure, kOtherFailure };
    Kind kind = Kind::kMessage;
    ws::MessageType type = ws::MessageType::kText;
    // The message, in buffers of the reader and of the event loop's thread.
    // The payload lifetime rule: it is valid only until the caller's next
    // suspension point or next read, whichever comes first. Whoever keeps
    // it longer copies it; whoever hands it on does so before suspending.
    std::string_view payload;
    int close_code = 0;
    std::string failure_text;  // for both failure kinds
  };

  // Reads one whole message, answering control frames on the way. Only the
  // owning session calls it, one call at a time, on the connection's loop.
  // `before_wait`, if given, is run once, the first time the read would
  // wait for the stream.
  boost::asio::awaitable<ReadResult> read_message(BeforeReadWait* before_wait = nullptr);

  // Starts the closing handshake from our side: a close frame with `code`
  // and `reason` (cut to fit a control frame), unless a close frame went out
  // already. Reading goes on: the client's answering close frame ends the
  // session as any close of the client's does. Waits for the write role as
  // every control frame does (kControlLockWait).
  boost::asio::awaitable<WriteResult> send_close(uint16_t code, std::string_view reason);

  // Drops the stream without a close frame. Reads and writes that are
  // blocked fail, and so does every later one. When a close frame has gone
  // out, the sending side ends at once and what the client still sends is
  // discarded for a short while first (kCloseLingerTime). Runs on the
  // connection's loop (the owning session's task).
  void close();

  boost::asio::any_io_executor executor() { return transport().executor(); }

  // Calls `ready` once, on the connection's loop, when the stream has bytes
  // (or an error, or its end) to read, or after close(). A session waits
  // here between messages, so an idle connection holds only what `ready`
  // captures (see Transport::when_readable); read_message() then usually
  // finds its bytes at once.
  void when_readable(Transport::ReadyHandler ready) { transport().when_readable(std::move(ready)); }
  bool has_unread() const { return read_ && read_->unread_pos < read_->unread.size(); }

  // Tries one non-blocking read ahead of read_message(). Returns true when
  // read_message() can go on without waiting (bytes, end of stream or an
  // error are at hand); false when the stream is empty and the session
  // should wait for it first. Saves re-arming the poller for every message
  // when the client sends faster than one at a time. The bytes stay in the
  // loop's buffer, so read_message() must follow without suspending. It
  // ends the previous message's payload: when it returns false, between
  // messages, the reading state is given back, so an idle connection holds
  // nothing of the messages it read.
  bool prefetch();
  // As prefetch(), for a caller that may suspend before read_message():
  // what it reads is kept with the connection, not in the loop's buffer.
  bool prefetch_kept();

  // Heap bytes the connection holds beyond its own object: the reading
  // state while a message is read, and unsent or queued frames.
  size_t held_bytes() const;
  // Heap bytes this thread keeps for the reads of its connections.
  static size_t loop_held_bytes();

 protected:
  // The transport is not used before the connection is made: a derived
  // class may pass a member of its own.
  explicit WebSocketConnection(Transport& transport) : WriteQueue(transport) {}
  ~WebSocketConnection() = default;

 private:
  // What reading a message needs: only while one is read, or while bytes
  // read from the stream wait to be fed.
  struct ReadState {
    ws::FrameReader reader;
    std::string unread;  // bytes read from the stream and not yet fed
    size_t unread_pos = 0;
  };

  // The lingering part of close().
  boost::asio::awaitable<void> linger(std::shared_ptr<WebSocketConnection> self);
  static std::unique_ptr<ReadState>& spare_read_state();
  ReadState& read_state();
  void release_read_state();

  // Reads from the stream, and notes whether the read emptied it.
  ssize_t read_some(char* data, size_t size);
  // Whether the last read emptied the stream and no readiness report can
  // have been passed over since, so that a wait armed now misses nothing.
  bool drained_since_read();

  // Read side: owning session only.
  std::unique_ptr<ReadState> read_;
  // The transport's readiness mark when the last read took less than it
  // asked for, which proves the stream empty then; 0 otherwise.
  uint32_t drained_mark_ = 0;
  int16_t prefetch_result_ = 0;  // as Transport::try_read gave it (at most a buffer's size)
  bool prefetched_ = false;      // the loop's buffer holds the result of prefetch()
};

// A connection and the transport it runs over, made in one allocation, from
// the pool of connection records (see BlockPool): it lives as long as its
// client.
template <typename T>
class ConnectionOver final : public WebSocketConnection {
 public:
  template <typename... Args>
  explicit ConnectionOver(Args&&... args)
      : WebSocketConnection(transport_), transport_(std::forward<Args>(args)...) {}

 private:
  T transport_;
};

template <typename T, typename... Args>
std::shared_ptr<WebSocketConnection> make_connection(Args&&... args) {
  return std::allocate_shared<ConnectionOver<T>>(PoolAllocator<ConnectionOver<T>>(),
                                                 std::forward<Args>(args)...);
}

}  // namespace chat_relay
