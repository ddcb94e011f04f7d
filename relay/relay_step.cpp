#include "relay/relay_step.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/connection_registry.hpp"
#include "relay/remote_recipients.hpp"
#include "server/console.hpp"
#include "server/metrics.hpp"
#include "server/scratch.hpp"
#include "websocket/connection.hpp"
#include "websocket/write_metrics.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;

// Above this the thread's envelope buffer is given back after the write.
constexpr size_t kKeptEnvelopeCapacity = 64 * 1024;

// What one session may have pending at once (PendingForwards). A sender's
// messages then wait here instead of in its socket; the count is what a
// session handles in a row anyway before it lets the others of its loop
// run, and the bytes keep the copies small and the write limit's clock,
// which starts when a message is read, close to when its turn comes.
constexpr size_t kMaxPendingForwards = 16;
constexpr size_t kMaxPendingBytes = 64 * 1024;

// A write that failed here or on another node: the same line either way.
void print_send_failure(std::string_view failure_text) {
  console::write_out({"SEND MESSAGE FAILED error : ", " ", console::escaped(failure_text), "\n"});
}
void append_send_failure(std::string& lines, std::string_view failure_text) {
  lines.append("SEND MESSAGE FAILED error :  ");
  console::append_escaped(lines, failure_text);
  lines.push_back('\n');
}

// Counts a message's write and prints its failure, if it failed.
bool report_write(const WriteResult& result) {
  count_message_write(result);
  if (result.ok()) return true;
  print_send_failure(result.failure_text());
  return false;
}

// Starts writing the outgoing envelope to `connection`; `bytes` is its size.
WriteQueue::Write start_message(const std::shared_ptr<WebSocketConnection>& connection,
                                std::string_view msg_type, std::string_view message,
                                std::string_view recipient, std::string_view sender,
                                size_t& bytes) {
  auto deadline = WebSocketConnection::Clock::now() + kWriteTimeLimit;
  // Built in the thread's buffer: write_text() has sent or copied it when it
  // returns, so steady-state forwarding allocates nothing.
  thread_local Scratch scratch;
  std::string& envelope = scratch.text;
  envelope.clear();
  envelope.reserve(outgoing_envelope_size(msg_type, message, sender, recipient));
  append_outgoing_envelope(envelope, msg_type, message, sender, recipient);
  bytes = envelope.size();
  WriteQueue::Write write = connection->write_text(envelope, deadline, /*gather_repeats=*/true);
  // The room of a rare large envelope goes with it; an ordinary one keeps
  // the buffer warm.
  envelope.clear();
  if (envelope.capacity() > kKeptEnvelopeCapacity) std::string().swap(envelope);
  return write;
}

// Writes the lines console::hold_out() kept on this thread.
void flush_held_lines() {
  console::flush_held();
}

// Before any line of the message in hand, and before anything of it goes
// to another recipient than the pending writes'.
asio::awaitable<void> finish_pending(PendingForwards* pending) {
  if (pending != nullptr && !pending->empty()) co_await pending->finish();
}

// Both forms of Receive_and_forward; with no `pending`, every write is
// waited for before the step ends.
asio::awaitable<bool> receive_and_forward(const std::shared_ptr<WebSocketConnection>& connection,
                                          std::string_view name, JsonResponse& scratch,
                                          const RelayContext& relay, PendingForwards* pending,
                                          bool& left_pending) {
  left_pending = false;
  BeforeReadWait* before_wait = pending != nullptr && !pending->empty() ? pending : nullptr;
  WebSocketConnection::ReadResult read = co_await connection->read_message(before_wait);
  if (read.kind != WebSocketConnection::ReadResult::Kind::kMessage) {
    co_await finish_pending(pending);
  }
  if (read.kind == WebSocketConnection::ReadResult::Kind::kCloseFailure) {
    if (read.close_code != 1001 && read.close_code != 1006) {
      // The text carries the client's close reason.
      console::write_out(
          {"ERROR RECEIVING MESSAGE - error : ", console::escaped(read.failure_text), " \n"});
    }
    co_return false;
  }
  if (read.kind == WebSocketConnection::ReadResult::Kind::kOtherFailure) co_return false;
  metrics::add(metrics::Slot::kMessagesReceived);

  // Decoded before anything suspends, by the payload lifetime rule
  // (WebSocketConnection::ReadResult). An envelope that fails prints its
  // line only after the pending writes' lines: it is decoded again then,
  // from a copy, as the failure is rare.
  if (pending == nullptr || pending->empty()) {
    Json_response_maker(read.payload, scratch);
  } else if (!decode_envelope(read.payload, scratch)) {
    std::string failed(read.payload);
    co_await finish_pending(pending);
    Json_response_maker(failed, scratch);
  }
  if (scratch.To == "_") {
    co_await finish_pending(pending);
    console::write_out({"JSON FAILED TO EXTRACT DATA FROM STRING\n"});
    co_return true;
  }
  // Lookup releases the registry lock before the write below.
  std::shared_ptr<WebSocketConnection> recipient = relay.registry.Lookup(scratch.To);
  if (recipient && pending == nullptr) {
    co_await Send_message(recipient, scratch.MsgType, scratch.Message, scratch.To, name);
    co_return true;
  }
  if (recipient) {
    if (pending->other_than(recipient)) co_await pending->finish();
    size_t bytes = 0;
    WriteQueue::Write write =
        start_message(recipient, scratch.MsgType, scratch.Message, scratch.To, name, bytes);
    if (pending->empty() && write.done()) {
      report_write(write.result());
      co_return true;
    }
    // The frames collected with this one go on at the end of the loop's
    // turn even if this session then waits for its client's next bytes.
    if (write.collected()) write.hand_on(co_await asio::this_coro::executor);
    left_pending = true;
    if (!pending->add(std::move(recipient), std::move(write), bytes)) co_await pending->finish();
    co_return true;
  }
  co_await finish_pending(pending);
  if (relay.remote != nullptr) {
    // Another node may hold the name: the message goes there and the step
    // ends at once; a failure is printed when its answer comes.
    using Sent = RemoteRecipients::Sent;
    Sent sent = relay.remote->send(connection, scratch.MsgType, scratch.Message, name, scratch.To);
    if (sent == Sent::kOnItsWayFull) co_await relay.remote->room(connection);
    if (sent != Sent::kNoHolder) co_return true;
  }
  Report_remote_unknown(scratch.To);
  co_return true;
}

}  // namespace

bool PendingForwards::add(std::shared_ptr<WebSocketConnection> recipient, WriteQueue::Write write,
                          size_t bytes) {
  bool may_wait = write.collected();
  if (writes_.empty()) writes_.reserve(kMaxPendingForwards);
  writes_.push_back(std::move(write));
  recipient_ = std::move(recipient);
  bytes_ += bytes;
  return may_wait && writes_.size() < kMaxPendingForwards && bytes_ < kMaxPendingBytes;
}

asio::awaitable<void> PendingForwards::run() {
  if (!empty()) co_await finish();
}

asio::awaitable<void> PendingForwards::finish() {
  // The writes of one recipient finish in the order they began; each one's
  // lines follow the last one's. The lines are held by the console until
  // the loop has run what it has ready, so that the loop's sessions whose
  // writes went out in one send print theirs in one write, not one per
  // line; any other line of this thread's writes them first. The thread's
  // scratch is empty whenever another session of the loop may run.
  thread_local Scratch scratch;
  std::string& lines = scratch.text;
  auto executor = co_await asio::this_coro::executor;
  auto hold = [&] {
    if (lines.empty()) return;
    Hold_console_lines(executor, lines);
    lines.clear();
  };
  for (WriteQueue::Write& write : writes_) {
    if (!write.done()) {
      hold();
      co_await write.finish();
    }
    const WriteResult& result = write.result();
    count_message_write(result);
    if (!result.ok()) append_send_failure(lines, result.failure_text());
    lines.append("forwarded\n");
  }
  hold();
  writes_.clear();
  bytes_ = 0;
  recipient_.reset();
}

boost::asio::awaitable<bool> Send_message(const std::shared_ptr<WebSocketConnection>& connection,
                                          std::string_view msg_type, std::string_view message,
                                          std::string_view recipient, std::string_view sender) {
  size_t bytes = 0;
  WriteQueue::Write write = start_message(connection, msg_type, message, recipient, sender, bytes);
  // Awaited in a statement of its own: as an operand of a call's argument,
  // g++ 12 has been seen to pass on a stale result instead.
  if (!write.done()) co_await write.finish();
  co_return report_write(write.result());
}

boost::asio::awaitable<bool> Receive_and_forward(
    const std::shared_ptr<WebSocketConnection>& connection, std::string_view name,
    JsonResponse& scratch, const RelayContext& relay) {
  bool left_pending = false;
  co_return co_await receive_and_forward(connection, name, scratch, relay, nullptr, left_pending);
}

boost::asio::awaitable<bool> Receive_and_forward(
    const std::shared_ptr<WebSocketConnection>& connection, std::string_view name,
    JsonResponse& scratch, const RelayContext& relay, PendingForwards& pending,
    bool& left_pending) {
  co_return co_await receive_and_forward(connection, name, scratch, relay, &pending, left_pending);
}

void Hold_console_lines(const asio::any_io_executor& executor, std::string_view lines) {
  if (console::hold_out(lines)) asio::post(executor, flush_held_lines);
}

void Flush_console_at_turn_end(const asio::any_io_executor& executor) {
  if (console::flush_at_turn_end()) asio::post(executor, flush_held_lines);
}

void Report_remote_failure(std::string_view failure_text) {
  print_send_failure(failure_text);
}

void Report_remote_unknown(std::string_view recipient) {
  console::write_out({"doesnt exist : ", " ", console::escaped(recipient), "\n"});
  metrics::add(metrics::Slot::kMessagesToNobody);
}

}  // namespace chat_relay
