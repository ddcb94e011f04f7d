/*
 * Counts kept per thread are gathered here and turned into the text a scrape reads. A thread's
 * first count calls attach(), which lists a new slab under a mutex; later counts go straight to
 * that slab without the lock. A scrape takes the other side: snapshot() locks the list and sums
 * the slabs slot by slot, then exposition() walks the family tables and writes each figure through
 * append_family(). The tables and the Slot enum must agree, since a label's place in its table
 * picks the slot that is read.
 */
#include "server/metrics.hpp"

#include <charconv>
#include <deque>
#include <mutex>

namespace chat_relay::metrics {
namespace detail {

// Null until this thread first counts; detail::add() tests it and calls attach() then. It may be
// kept for the thread's whole life because slabs are neither moved nor removed.
constinit thread_local Slab* own_slab = nullptr;

namespace {

// Every slab ever made, for the scrape to sum. A slab outlives its thread:
// what a thread counted stays counted after it ends, as a counter must.
struct Slabs {
  // Guards the deque itself, growth in attach() against the walk in snapshot(). The counts inside
  // the slabs are atomics and are written without it.
  std::mutex mutex;
  std::deque<Slab> slabs;  // a deque never moves what it holds
};
// The local static is built on first use, by whichever of attach() and snapshot() comes first, and
// the language makes that safe between threads.
Slabs& all_slabs() {
  static Slabs* slabs = new Slabs;  // never destroyed: threads may count while the process ends
  return *slabs;
}

}  // namespace

// Does not look at own_slab first: a second call on one thread would list a second slab, while the
// first would still be summed.
Slab& attach() {
  Slabs& all = all_slabs();
  std::lock_guard lock(all.mutex);
  // The new slab starts with every slot at zero. The pointer stays good after the lock is
  // released, even as other threads append theirs.
  own_slab = &all.slabs.emplace_back();
  return *own_slab;
}

}  // namespace detail

namespace {

// A figure that is set, not counted, so it lives outside the slabs and is never summed.
std::atomic<unsigned> event_loop_count{0};

// Label i is read from slot first + i, so the list must match its enum in order and length. One
// label too many would read the next family's slot. With write failures starting at slot 11,
// "timed_out" is index 2 and reads slot 13.
struct Labelled {
  Slot first;
  std::string_view name;
  std::string_view help;
  std::string_view label_name;
  std::vector<std::string_view> label_values;  // one per slot, in the enum's order
};

const std::vector<Labelled>& labelled_families() {
  // Never destroyed: a scrape may still run while the process ends.
  static const auto* families = new std::vector<Labelled>{
      {Slot::kHandshakesFirst,
       "chat_relay_handshakes_total",
       "WebSocket upgrade requests by outcome: the reply's status (101 when the connection was "
       "upgraded), or none when the connection ended before a reply could be sent.",
       "status",
       {"101", "400", "403", "405", "other", "none"}},
      {Slot::kWriteFailuresFirst,
       "chat_relay_write_failures_total",
       "Chat messages whose write to the recipient's connection failed, by reason.",
       "reason",
       {"close_sent", "closed", "timed_out", "write_error", "wait_error"}},
      {Slot::kForwardsFirst,
       "chat_relay_cluster_forwards_total",
       "Messages carried to another node of the cluster, by outcome: delivered, failed (not "
       "sent, or the write there failed), not_found (that node no longer held the name), "
       "no_answer (its node was found dead, or the NATS connection lost, before it answered).",
       "outcome",
       {"delivered", "failed", "not_found", "no_answer"}},
      {Slot::kTokenRejectionsFirst,
       "chat_relay_token_rejections_total",
       "Upgrade requests refused because their signed token was missing or not acceptable, by "
       "reason.",
       "reason",
       {"missing", "malformed", "bad_signature", "expired", "not_yet_valid", "wrong_subject"}},
  };
  return *families;
}

struct Plain {
  Slot slot;
  std::string_view name;
  std::string_view help;
};

// Each row names its own slot, so the order here sets only the order of the output. kConnections
// is left out because it is a gauge and must be read as signed.
constexpr Plain kPlainCounters[] = {
    {Slot::kMessagesReceived, "chat_relay_messages_received_total",
     "WebSocket data messages read from clients."},
    {Slot::kMessagesRelayed, "chat_relay_messages_relayed_total",
     "Chat messages written whole to their recipient's connection on this node, whether the "
     "sender is connected here or to another node."},
    {Slot::kMessagesToNobody, "chat_relay_messages_to_nobody_total",
     "Messages whose recipient no client (of any node) was connected as."},
    {Slot::kEnvelopeDecodeFailures, "chat_relay_envelope_decode_failures_total",
     "Messages that were not a valid JSON envelope."},
    {Slot::kWriteTimeouts, "chat_relay_write_timeouts_total",
     "Recipients dropped because a message to them was not written within the write time "
     "limit."},
    {Slot::kReceivedBytes, "chat_relay_received_bytes_total",
     "Bytes read from WebSocket connections after the upgrade, as on the wire: frame headers, "
     "masks and control frames included."},
    {Slot::kSentBytes, "chat_relay_sent_bytes_total",
     "Bytes written to WebSocket connections after the upgrade, as on the wire: frame headers "
     "and control frames included."},
};

void append_number(std::string& out, double value) {
  char text[32];
  // Shortest text that reads back as the same double: integers print as
  // integers, and no precision is lost.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  // The longest shortest-form double takes 24 characters, so the buffer is large enough. On an
  // error the range would be empty and nothing appended.
  out.append(text, ec == std::errc{} ? end : text);
}

// Double quotes pass unchanged, as help text stands unquoted on its line; a raw newline would cut
// that line in two.
void append_help_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// The value is written between double quotes, so a quote inside must be escaped too: a"b becomes
// a\"b.
void append_label_value(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// The empty label name makes append_family() print the one sample without braces. The family holds
// views, so the strings passed must outlive it; the callers here pass literals.
Family single(std::string_view name, std::string_view help, std::string_view type, double value) {
  return {name, help, type, {}, {{{}, value}}};
}

}  // namespace

void enable() {
  // Relaxed is enough: the flag guards no other data, and a thread started after this call sees it
  // set.
  detail::enabled.store(true, std::memory_order_relaxed);
}

void count_handshake(int status) {
  // A status without a case of its own, such as 500, keeps this value. A 403 is index 2 in the
  // enum, so it counts in slot 1 + 2 = 3.
  Handshake outcome = Handshake::kOther;
  switch (status) {
    case 0:
      outcome = Handshake::kNoReply;
      break;
    case 101:
      outcome = Handshake::k101;
      break;
    case 400:
      outcome = Handshake::k400;
      break;
    case 403:
      outcome = Handshake::k403;
      break;
    case 405:
      outcome = Handshake::k405;
      break;
    default:
      break;
  }
  add(detail::nth(Slot::kHandshakesFirst, outcome));
}

void set_event_loops(unsigned loops) {
  event_loop_count.store(loops, std::memory_order_relaxed);
}

// Not one instant across slots: threads go on counting during the walk, so related figures may
// differ slightly.
Snapshot snapshot() {
  Snapshot sum;
  detail::Slabs& all = detail::all_slabs();
  {
    // Held for the whole walk so that attach() cannot grow the deque under it; a thread counting
    // for the first time waits that long.
    std::lock_guard lock(all.mutex);
    for (const detail::Slab& slab : all.slabs) {
      for (size_t i = 0; i < kSlots; ++i) {
        // Unsigned wrap-around is relied on: a session opened on one thread and closed on another
        // leaves 1 and 2^64 - 1, which sum to 0.
        sum.values[i] += slab.values[i].load(std::memory_order_relaxed);
      }
    }
  }
  sum.event_loops = event_loop_count.load(std::memory_order_relaxed);
  return sum;
}

void append_family(std::string& out, const Family& family) {
  out += "# HELP ";
  out += family.name;
  out.push_back(' ');
  append_help_text(out, family.help);
  out += "\n# TYPE ";
  out += family.name;
  out.push_back(' ');
  out += family.type;
  out.push_back('\n');
  for (const Sample& sample : family.samples) {
    out += family.name;
    // The family's label name decides, not the sample's value: an empty label value still prints
    // as name="".
    if (!family.label_name.empty()) {
      out.push_back('{');
      out += family.label_name;
      out += "=\"";
      append_label_value(out, sample.label_value);
      out += "\"}";
    }
    out.push_back(' ');
    append_number(out, sample.value);
    out.push_back('\n');
  }
}

std::string exposition(const Snapshot& counters, const ProcessFigures& process) {
  std::string out;
  out.reserve(4096);
  // Signed: a slab's share of the gauge is negative where sessions ended
  // on a thread other than the one they began on.
  auto connections = static_cast<int64_t>(counters[Slot::kConnections]);
  append_family(out, single("chat_relay_connections",
                            "WebSocket connections open now (sessions between upgrade and end).",
                            "gauge", static_cast<double>(connections)));
  append_family(out, single("chat_relay_event_loops", "Event loops (threads) serving connections.",
                            "gauge", counters.event_loops));
  // A double holds whole numbers exactly up to 2^53; a larger total is rounded when converted.
  for (const Plain& plain : kPlainCounters) {
    append_family(
        out, single(plain.name, plain.help, "counter", static_cast<double>(counters[plain.slot])));
  }
  for (const Labelled& labelled : labelled_families()) {
    Family family{labelled.name, labelled.help, "counter", labelled.label_name, {}};
    for (size_t i = 0; i < labelled.label_values.size(); ++i) {
      // For forwards, which start at slot 19, i = 2 reads slot 21 and pairs it with "not_found".
      double value = static_cast<double>(counters[detail::nth(labelled.first, i)]);
      family.samples.push_back({labelled.label_values[i], value});
    }
    append_family(out, family);
  }
  // From here on a figure that could not be read leaves out its whole family, HELP and TYPE
  // included, so a scraper sees a gap and not a false zero.
  if (process.has_cpu) {
    append_family(
        out, single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    "counter", process.cpu_seconds));
  }
  if (process.has_open_fds) {
    append_family(out, single("process_open_fds", "Number of open file descriptors.", "gauge",
                              process.open_fds));
  }
  if (process.has_max_fds) {
    append_family(out, single("process_max_fds", "Maximum number of open file descriptors.",
                              "gauge", process.max_fds));
  }
  if (process.has_resident) {
    append_family(out, single("process_resident_memory_bytes", "Resident memory size in bytes.",
                              "gauge", process.resident_bytes));
  }
  if (process.has_virtual) {
    append_family(out, single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              "gauge", process.virtual_bytes));
  }
  if (process.has_start_time) {
    append_family(out, single("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.", "gauge",
                              process.start_time_seconds));
  }
  return out;
}

}  // namespace chat_relay::metrics
