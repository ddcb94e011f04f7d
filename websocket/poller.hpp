// One epoll instance per event loop for the sockets of WebSocket
// connections (PolledTransport). It keeps a few dozen bytes per socket and
// frees them when the socket goes, where the loop's own reactor keeps a
// larger record per socket in a pool that never shrinks, plus a pending
// operation for every idle connection.
//
// The loop waits on the epoll descriptor itself, and only while some wait
// is armed, so the loop's run() still ends once nothing is left to wait
// for; the descriptor exists only while sockets are registered.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "websocket/transport.hpp"

namespace chat_relay {

class Poller final : public boost::asio::execution_context::service {
 public:
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  enum class Direction { kRead, kWrite };

  // What the loop keeps for one socket. epoll's data points here, never at
  // the transport: the transport dies with its connection on whatever
  // thread drops the last reference, while the loop may be holding an event
  // batch that names the socket. The record is freed only on the loop,
  // between batches (release()).
  struct Record {
    int fd = -1;
    int error = 0;  // not registered: every wait completes with this
    Record* prev = nullptr;
    Record* next = nullptr;
    WaitHandler read;
    WaitHandler write;
    Transport::ReadyHandler ready;
  };

  static boost::asio::execution_context::id id;

  // The loop's poller, made the first time it is asked for.
  static Poller& of(boost::asio::io_context& context);

  explicit Poller(boost::asio::io_context& context);
  ~Poller() override;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Registers a connected socket, which the poller then owns. On the loop,
  // or while no thread runs it.
  Record* add(int fd);
  // Closes the socket and frees its record, on the loop once the current
  // batch is done. Any thread; the record must not be used afterwards.
  void release(Record* record);

  // Arms one wait; completes, through the handler's associated executor,
  // with no error once the socket is ready in that direction (or has an
  // error or the end of the stream at hand), or with operation_aborted
  // when cancelled. One wait per direction at a time. Loop only.
  void arm(Record* record, Direction direction, WaitHandler handler);
  // The same for a readability callback (Transport::when_readable).
  void arm_ready(Record* record, Transport::ReadyHandler ready);
  // Completes what is armed on `record` with operation_aborted. Loop only.
  void cancel(Record* record);

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Changes with every batch of events taken from the kernel, the only
  // place where an event that finds no wait armed is dropped; never 0.
  // Loop only.
  uint32_t batches() const { return batches_; }

 private:
  enum class State { kIdle, kPosted, kWaiting };
  class CancelWait;

  void shutdown() override;
  int open();  // 0 or the errno of making the epoll instance
  void close_if_unused();
  void armed();
  void disarmed(size_t count);
  void schedule();
  void run_batch();
  void cancel_one(Record* record, Direction direction);
  void free_record(Record* record);
  void complete(WaitHandler handler, boost::system::error_code ec);
  void complete_later(WaitHandler handler, boost::system::error_code ec);

  boost::asio::io_context& context_;
  // Everything below is the loop's.
  int epoll_fd_ = -1;
  boost::asio::posix::stream_descriptor epoll_;  // open with epoll_fd_ while it is >= 0
  State state_ = State::kIdle;
  size_t armed_ = 0;  // handlers armed over all records
  uint32_t batches_ = 1;
  bool shut_down_ = false;
  Record* records_ = nullptr;  // every live record, for the io_context's shutdown
};

}  // namespace chat_relay
