// Recipients that live outside this process: what the relay step asks when a
// name is not registered here. Implemented by whatever joins nodes together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

namespace chat_relay {

class WebSocketConnection;

class RemoteRecipients {
 public:
  enum class Sent {
    kNoHolder,     // no other node is known to hold the name: nothing was sent
    kOnItsWay,     // sent; its outcome is reported when it is known
    kOnItsWayFull  // sent, and `from` has as many unanswered as it may have
  };

  // Hands the message to the node that holds `recipient` and returns at
  // once, without waiting for the outcome of the write there: the sender's
  // next message can be read while this one crosses. The messages of one
  // sender reach their recipient in the order they were sent. A write that
  // failed there, or a name that node no longer has, is reported later, on
  // the sender's event loop, through Report_remote_failure and
  // Report_remote_unknown (relay/relay_step.hpp); a delivery is reported by
  // nothing. The views are used before this returns (they may point into
  // the sender's read payload).
  virtual Sent send(const std::shared_ptr<WebSocketConnection>& from, std::string_view msg_type,
                    std::string_view message, std::string_view sender,
                    std::string_view recipient) = 0;

  // After kOnItsWayFull: completes once `from` has fewer messages waiting
  // for an answer than it may have, so that a sender whose recipient's node
  // writes slowly is held back as a local sender is by its recipient's
  // socket.
  virtual boost::asio::awaitable<void> room(const std::shared_ptr<WebSocketConnection>& from) = 0;

 protected:
  ~RemoteRecipients() = default;
};

}  // namespace chat_relay
