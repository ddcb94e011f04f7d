// The server's counters for the metrics endpoint, and their exposition in
// the Prometheus text format.
//
// Counting sits on the hottest paths (every socket read and write), so it
// must cost nothing that shows: each thread counts into a slab of its own,
// written only by that thread with plain relaxed loads and stores (no
// locked read-modify-write, no cache line shared with another writer), and
// a scrape sums the slabs. With metrics off, counting is one load of a flag
// that never changes and a branch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chat_relay::metrics {

// One counted figure. The labelled families take consecutive slots, in the
// order of their enums below.
enum class Slot : uint8_t {
  kConnections,  // a gauge: +1 when a session starts, -1 when it ends
  kHandshakesFirst,
  kHandshakesLast = kHandshakesFirst + 5,
  kMessagesReceived,
  kMessagesRelayed,
  kMessagesToNobody,
  kEnvelopeDecodeFailures,
  kWriteFailuresFirst,
  kWriteFailuresLast = kWriteFailuresFirst + 4,
  kWriteTimeouts,
  kReceivedBytes,
  kSentBytes,
  kForwardsFirst,
  kForwardsLast = kForwardsFirst + 3,
  kTokenRejectionsFirst,
  kTokenRejectionsLast = kTokenRejectionsFirst + 5,
  kCount,
};
inline constexpr size_t kSlots = static_cast<size_t>(Slot::kCount);

// How an upgrade request ended: the reply's status, or no reply at all (the
// client sent bytes before the reply, or the reply could not be written).
enum class Handshake : uint8_t { k101, k400, k403, k405, kOther, kNoReply };
// Why a chat message's write to its recipient failed.
enum class WriteFailure : uint8_t { kCloseSent, kClosed, kTimedOut, kWriteError, kWaitError };
// What came of a message carried to another node of a cluster.
enum class Forward : uint8_t { kDelivered, kFailed, kNotFound, kNoAnswer };
// Why a signed token was refused at the handshake (the token check's
// reasons, in its order).
enum class TokenRejection : uint8_t {
  kMissing,
  kMalformed,
  kBadSignature,
  kExpired,
  kNotYetValid,
  kWrongSubject,
};

namespace detail {

struct alignas(64) Slab {
  std::atomic<uint64_t> values[kSlots] = {};
};

// Set once, before the event loops start.
inline std::atomic<bool> enabled{false};
extern constinit thread_local Slab* own_slab;
// This thread's slab, made and listed on first use.
Slab& attach();

inline void add(Slot slot, uint64_t n) {
  Slab* slab = own_slab;
  if (slab == nullptr) [[unlikely]]
    slab = &attach();
  std::atomic<uint64_t>& value = slab->values[static_cast<size_t>(slot)];
  // Only this thread writes the slab: a plain load and store is enough, and
  // a scrape on another thread reads a whole value either way.
  value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

template <typename Label>
Slot nth(Slot first, Label label) {
  return static_cast<Slot>(static_cast<size_t>(first) + static_cast<size_t>(label));
}

}  // namespace detail

// Turns counting on; until then every count below is dropped. Call it
// before the threads that count start.
void enable();
inline bool enabled() {
  return detail::enabled.load(std::memory_order_relaxed);
}

inline void add(Slot slot, uint64_t n = 1) {
  if (enabled()) detail::add(slot, n);
}
inline void connection_opened() {
  add(Slot::kConnections, 1);
}
inline void connection_closed() {
  // Wraps the slab's value; the sum over slabs is right as a signed number
  // even when a session ends on another thread than it began.
  add(Slot::kConnections, ~uint64_t{0});
}
// `status`: the reply's status, or 0 when none was sent.
void count_handshake(int status);
inline void count(WriteFailure reason) {
  add(detail::nth(Slot::kWriteFailuresFirst, reason));
}
inline void count(Forward outcome) {
  add(detail::nth(Slot::kForwardsFirst, outcome));
}
inline void count(TokenRejection reason) {
  add(detail::nth(Slot::kTokenRejectionsFirst, reason));
}
// The number of event loops serving connections.
void set_event_loops(unsigned loops);

// Every slot summed over the slabs of all threads.
struct Snapshot {
  uint64_t values[kSlots] = {};
  unsigned event_loops = 0;
  uint64_t operator[](Slot slot) const { return values[static_cast<size_t>(slot)]; }
};
Snapshot snapshot();

// The standard process figures; a figure that could not be read is absent.
struct ProcessFigures {
  bool has_resident = false;
  double resident_bytes = 0;
  bool has_virtual = false;
  double virtual_bytes = 0;
  bool has_open_fds = false;
  double open_fds = 0;
  bool has_max_fds = false;
  double max_fds = 0;
  bool has_cpu = false;
  double cpu_seconds = 0;
  bool has_start_time = false;
  double start_time_seconds = 0;
};

// One metric family of the exposition: HELP, TYPE and its samples. A family
// without a label name has one sample, whose label value is ignored.
struct Sample {
  std::string_view label_value;
  double value = 0;
};
struct Family {
  std::string_view name;
  std::string_view help;
  std::string_view type;        // "counter" or "gauge"
  std::string_view label_name;  // empty: no label
  std::vector<Sample> samples;
};

// Appends `family` in the text exposition format (version 0.0.4): HELP with
// backslashes and newlines escaped, TYPE, then one line per sample, label
// values with backslashes, double quotes and newlines escaped.
void append_family(std::string& out, const Family& family);

// The whole text a scrape answers.
std::string exposition(const Snapshot& counters, const ProcessFigures& process);

// The Content-Type of the text exposition format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace chat_relay::metrics
