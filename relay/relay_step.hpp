// The relay step: read one message of a client and forward it to the named
// recipient.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "relay/envelope.hpp"
#include "websocket/connection.hpp"

namespace chat_relay {

class ConnectionRegistry;
class RemoteRecipients;
class WebSocketConnection;

// Where the relay step finds recipients: the names registered here first,
// then, when there is one, the rest of a cluster. Both outlive every session.
struct RelayContext {
  ConnectionRegistry& registry;
  RemoteRecipients* remote = nullptr;
};

// Messages of one session whose writes have begun and not finished: a run
// of messages to one recipient, whose frames wait with the other frames
// this loop has for that recipient while its write role is taken. The
// sender's next messages are read meanwhile, so a loop hands on many frames
// per turn instead of one per sender, and is woken once for them all. Each
// message's lines (a failure's, then "forwarded") are printed when it is
// finished, in the order the messages came, before any line of a later one.
class PendingForwards final : public BeforeReadWait {
 public:
  PendingForwards() = default;
  PendingForwards(const PendingForwards&) = delete;
  PendingForwards& operator=(const PendingForwards&) = delete;

  bool empty() const { return writes_.empty(); }
  // Whether writes to another recipient than `recipient` are pending.
  bool other_than(const std::shared_ptr<WebSocketConnection>& recipient) const {
    return !writes_.empty() && recipient_ != recipient;
  }
  // Adds a write to `recipient` (the one of the others pending, if any) of
  // a frame of `bytes`. Returns false when it must be finished now: it is
  // not waiting for the role with others of its loop's (so the recipient's
  // stream is full, or the write is done), or too much is pending.
  bool add(std::shared_ptr<WebSocketConnection> recipient, WriteQueue::Write write, size_t bytes);
  // Waits for every pending write in order and prints its lines.
  boost::asio::awaitable<void> finish();
  // The same, when the sender's next message is not all there yet: its
  // client may take its time, or never send the rest.
  boost::asio::awaitable<void> run() override;

 private:
  std::shared_ptr<WebSocketConnection> recipient_;
  std::vector<WriteQueue::Write> writes_;
  size_t bytes_ = 0;  // of the frames of writes_
};

// Reads the sender's next message and handles it. Returns false when the
// read failed and the session must end, true for every message read,
// delivered or not. `scratch` is the session's reusable envelope record.
boost::asio::awaitable<bool> Receive_and_forward(
    const std::shared_ptr<WebSocketConnection>& connection, std::string_view name,
    JsonResponse& scratch, const RelayContext& relay);

// The same, for a session that lets writes run on while it reads (see
// PendingForwards). `left_pending` tells whether the message's lines are
// left to `pending` (which prints "forwarded" too); otherwise the caller
// prints "forwarded" as after the other form. Whatever was pending is
// finished before any line of this message and before the message is
// written to another recipient; when false is returned, nothing is pending.
boost::asio::awaitable<bool> Receive_and_forward(
    const std::shared_ptr<WebSocketConnection>& connection, std::string_view name,
    JsonResponse& scratch, const RelayContext& relay, PendingForwards& pending, bool& left_pending);

// Writes the outgoing envelope (sender before recipient) to the recipient's
// connection. Returns false, after the console line, when the write failed.
boost::asio::awaitable<bool> Send_message(const std::shared_ptr<WebSocketConnection>& connection,
                                          std::string_view msg_type, std::string_view message,
                                          std::string_view recipient, std::string_view sender);

// Console lines of a session, kept until the end of the running turn of its
// loop (`executor`, which must be the calling thread's), when the lines of
// the turn's sessions go out together: a line per message or per
// registration would otherwise cost a write(2) each. The lines keep their
// order, and go out before any later line of this thread's.
void Hold_console_lines(const boost::asio::any_io_executor& executor, std::string_view lines);
// The same for the lines the registry queues meanwhile on this thread.
void Flush_console_at_turn_end(const boost::asio::any_io_executor& executor);

// The console lines of a message that went to another node, printed when
// its outcome comes back: the same lines as a local write's.
void Report_remote_failure(std::string_view failure_text);
void Report_remote_unknown(std::string_view recipient);

}  // namespace chat_relay
