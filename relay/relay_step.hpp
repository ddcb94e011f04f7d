// The relay step: read one message of a client and forward it to the named
// recipient.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "relay/envelope.hpp"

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

// Reads the sender's next message and handles it. Returns false when the
// read failed and the session must end, true for every message read,
// delivered or not. `scratch` is the session's reusable envelope record.
boost::asio::awaitable<bool> Receive_and_forward(
    const std::shared_ptr<WebSocketConnection>& connection, std::string_view name,
    JsonResponse& scratch, const RelayContext& relay);

// Writes the outgoing envelope (sender before recipient) to the recipient's
// connection. Returns false, after the console line, when the write failed.
boost::asio::awaitable<bool> Send_message(const std::shared_ptr<WebSocketConnection>& connection,
                                          std::string_view msg_type, std::string_view message,
                                          std::string_view recipient, std::string_view sender);

// The console lines of a message that went to another node, printed when
// its outcome comes back: the same lines as a local write's.
void Report_remote_failure(std::string_view failure_text);
void Report_remote_unknown(std::string_view recipient);

}  // namespace chat_relay
