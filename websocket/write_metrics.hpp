// Counting a chat message's write for the metrics endpoint: written whole,
// or failed by the reason its WriteState gives.
#pragma once

#include "server/metrics.hpp"
#include "websocket/write_queue.hpp"

namespace chat_relay {

inline void count_message_write(const WriteResult& result) {
  if (!metrics::enabled()) return;
  using Kind = WriteState::Kind;
  switch (result.state.kind) {
    case Kind::kOpen:
      metrics::add(metrics::Slot::kMessagesRelayed);
      return;
    case Kind::kCloseSent:
      return metrics::count(metrics::WriteFailure::kCloseSent);
    case Kind::kClosed:
      return metrics::count(metrics::WriteFailure::kClosed);
    case Kind::kTimedOut:
      return metrics::count(metrics::WriteFailure::kTimedOut);
    case Kind::kWriteError:
      return metrics::count(metrics::WriteFailure::kWriteError);
    case Kind::kWaitError:
      return metrics::count(metrics::WriteFailure::kWaitError);
    case Kind::kNotSent:  // control frames only
      return;
  }
}

}  // namespace chat_relay
