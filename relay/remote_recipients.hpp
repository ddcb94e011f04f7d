// Recipients that live outside this process: what the relay step asks when a
// name is not registered here. Implemented by whatever joins nodes together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace chat_relay {

class RemoteRecipients {
 public:
  struct Forwarded {
    enum class Outcome {
      kUnknown,    // no other node holds the name (or none can be asked)
      kDelivered,  // written to the recipient's connection elsewhere
      kFailed,     // the name is held elsewhere but the write failed
    };
    Outcome outcome = Outcome::kUnknown;
    std::string failure_text;  // kFailed: the write's failure, for the console
  };

  // Carries the message to the node that holds `recipient` and waits for the
  // outcome of its write there. The views may point into the sender's read
  // payload, so they are used before the first suspension (the payload
  // lifetime rule, at WebSocketConnection::ReadResult).
  virtual boost::asio::awaitable<Forwarded> forward(std::string_view msg_type,
                                                    std::string_view message,
                                                    std::string_view sender,
                                                    std::string_view recipient) = 0;

 protected:
  ~RemoteRecipients() = default;
};

}  // namespace chat_relay
