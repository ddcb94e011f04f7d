#include "relay/relay_step.hpp"

#include "relay/connection_registry.hpp"
#include "relay/remote_recipients.hpp"
#include "server/console.hpp"
#include "server/metrics.hpp"
#include "websocket/connection.hpp"
#include "websocket/write_metrics.hpp"

namespace chat_relay {
namespace {

// Above this the thread's envelope buffer is given back after the write.
constexpr size_t kKeptEnvelopeCapacity = 64 * 1024;

// A write that failed here or on another node: the same line either way.
void print_send_failure(std::string_view failure_text) {
  console::write_out({"SEND MESSAGE FAILED error : ", " ", console::escaped(failure_text), "\n"});
}

}  // namespace

boost::asio::awaitable<bool> Send_message(const std::shared_ptr<WebSocketConnection>& connection,
                                          std::string_view msg_type, std::string_view message,
                                          std::string_view recipient, std::string_view sender) {
  auto deadline = WebSocketConnection::Clock::now() + kWriteTimeLimit;
  // Built in the thread's buffer: write_text() has sent or copied it when it
  // returns, so steady-state forwarding allocates nothing.
  thread_local std::string envelope;
  envelope.clear();
  envelope.reserve(outgoing_envelope_size(msg_type, message, sender, recipient));
  append_outgoing_envelope(envelope, msg_type, message, sender, recipient);
  WriteQueue::Write write = connection->write_text(envelope, deadline);
  // The room of a rare large envelope goes with it; an ordinary one keeps
  // the buffer warm.
  if (envelope.capacity() > kKeptEnvelopeCapacity) std::string().swap(envelope);
  WriteResult result = write.done() ? write.result() : co_await write.finish();
  count_message_write(result);
  if (!result.ok()) {
    print_send_failure(result.failure_text());
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> Receive_and_forward(
    const std::shared_ptr<WebSocketConnection>& connection, std::string_view name,
    JsonResponse& scratch, const RelayContext& relay) {
  WebSocketConnection::ReadResult read = co_await connection->read_message();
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
  // (WebSocketConnection::ReadResult).
  Json_response_maker(read.payload, scratch);
  if (scratch.To == "_") {
    console::write_out({"JSON FAILED TO EXTRACT DATA FROM STRING\n"});
    co_return true;
  }
  // Lookup releases the registry lock before the write below.
  std::shared_ptr<WebSocketConnection> recipient = relay.registry.Lookup(scratch.To);
  if (recipient) {
    co_await Send_message(recipient, scratch.MsgType, scratch.Message, scratch.To, name);
    co_return true;
  }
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

void Report_remote_failure(std::string_view failure_text) {
  print_send_failure(failure_text);
}

void Report_remote_unknown(std::string_view recipient) {
  console::write_out({"doesnt exist : ", " ", console::escaped(recipient), "\n"});
  metrics::add(metrics::Slot::kMessagesToNobody);
}

}  // namespace chat_relay
