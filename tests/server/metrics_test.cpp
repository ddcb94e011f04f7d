// The counters: summed over the threads that count, while they count, and
// written out in the text exposition format.
#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace chat_relay::metrics {
namespace {

// The counters belong to the whole process and keep what earlier tests added, so tests compare two
// snapshots instead of expecting absolute values. The subtraction is unsigned and wraps: a gauge
// that fell by one gives 2^64 - 1, which a cast to int64_t turns back into -1.
uint64_t delta(const Snapshot& after, const Snapshot& before, Slot slot) {
  return after[slot] - before[slot];
}

// Four threads add to the same slots while this one takes snapshots. Growth is all that can be
// checked during the run; exact sums are checked after the join.
TEST(Metrics, CountsOfEveryThreadAreSummedWhileTheyCount) {
  enable();
  Snapshot before = snapshot();
  constexpr int kThreads = 4;
  constexpr uint64_t kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since the loop changes t while the threads are already
    // running.
    threads.emplace_back([t] {
      for (uint64_t i = 0; i < kRounds; ++i) {
        add(Slot::kMessagesRelayed);
        add(Slot::kSentBytes, static_cast<uint64_t>(t + 1));
      }
      count(WriteFailure::kClosed);
      // A session that began on one thread and ended on another.
      if (t == 0) connection_opened();
      // Nothing orders this close after the opens in threads 0 and 2, so the sum may pass below
      // zero for a moment. Wrapping arithmetic still brings it to 2 - 1 = 1 in the end.
      if (t == 1) connection_closed();
      if (t == 2) connection_opened();
    });
  }
  // Scrapes while the threads count see each figure only grow.
  uint64_t last = 0;
  // How many rounds are done at each scrape depends on scheduling, so equal neighbours are allowed
  // and only a drop fails.
  for (int scrapes = 0; scrapes < 200; ++scrapes) {
    uint64_t now = delta(snapshot(), before, Slot::kMessagesRelayed);
    EXPECT_GE(now, last);
    last = now;
  }
  // Joining first makes every add visible to the last snapshot; without it the exact sums below
  // would be a race.
  for (auto& t : threads) t.join();

  // Counted by threads that have ended: still counted.
  Snapshot after = snapshot();
  EXPECT_EQ(delta(after, before, Slot::kMessagesRelayed), kThreads * kRounds);
  // Thread t adds t + 1 bytes a round, so the sum is 10 * 20000 = 200000. Unequal shares would
  // expose one thread's count standing in for another's.
  EXPECT_EQ(delta(after, before, Slot::kSentBytes), (1 + 2 + 3 + 4) * kRounds);
  // Labelled counters occupy a run of slots: nth steps from the run's first slot to the one for
  // the given label.
  EXPECT_EQ(delta(after, before, detail::nth(Slot::kWriteFailuresFirst, WriteFailure::kClosed)),
            uint64_t{kThreads});
  EXPECT_EQ(static_cast<int64_t>(delta(after, before, Slot::kConnections)), 1);
  // The text shows the gauge's absolute value, not the difference from before, so the expected
  // figure comes from the same snapshot and is signed.
  EXPECT_NE(exposition(after, {}).find(
                "\nchat_relay_connections " +
                std::to_string(static_cast<int64_t>(after[Slot::kConnections])) + "\n"),
            std::string::npos);
}

// Statuses without a label of their own share kOther, as 500 does here, and 0 stands for a
// handshake that got no reply.
TEST(Metrics, HandshakesAreCountedByStatus) {
  enable();
  struct Case {
    int status;
    Handshake label;
  };
  const Case cases[] = {{101, Handshake::k101}, {400, Handshake::k400},   {403, Handshake::k403},
                        {405, Handshake::k405}, {0, Handshake::kNoReply}, {500, Handshake::kOther}};
  for (const Case& c : cases) {
    Snapshot before = snapshot();
    count_handshake(c.status);
    Snapshot after = snapshot();
    // Every slot is compared, not just the expected one, so a status counted twice or under a
    // second label fails too. This needs the process to count nothing else between the two
    // snapshots.
    for (size_t i = 0; i < kSlots; ++i) {
      auto slot = static_cast<Slot>(i);
      uint64_t want = slot == detail::nth(Slot::kHandshakesFirst, c.label) ? 1 : 0;
      EXPECT_EQ(delta(after, before, slot), want) << "status " << c.status << ", slot " << i;
    }
  }
}

// Every line is a HELP or TYPE comment or a sample of the family whose
// TYPE came last, and every family is written once, HELP before TYPE.
void expect_well_formed(const std::string& text) {
  std::istringstream lines(text);
  std::string line, help, type;
  std::set<std::string> families;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ")) {
      // The name begins after the 7 characters of the prefix and ends at the next space. In "#
      // HELP x_total a" that space is at 14, so 14 - 7 = 7 characters are taken.
      help = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(help).second) << "written twice: " << help;
    } else if (line.starts_with("# TYPE ")) {
      type = line.substr(7, line.find(' ', 7) - 7);
      // A TYPE that follows another family's HELP fails here, as does one with no HELP before it,
      // since help is then still empty.
      EXPECT_EQ(type, help) << line;
      std::string kind = line.substr(line.rfind(' ') + 1);
      EXPECT_TRUE(kind == "counter" || kind == "gauge") << line;
      if (kind == "counter") {
        EXPECT_TRUE(type.ends_with("_total")) << line;
      }
    } else {
      // A labelled sample's name ends at the brace, a plain one's at the space before its value. A
      // sample ahead of any TYPE is compared with an empty string and fails.
      std::string name = line.substr(0, line.find_first_of("{ "));
      EXPECT_EQ(name, type) << line;
    }
  }
  // getline returns a last line with or without its newline, so the loop cannot notice a missing
  // one.
  EXPECT_TRUE(text.ends_with("\n"));
}

// The snapshot is filled by hand, so the expected text doesn't depend on what other tests counted.
// Slots left alone must still appear, with the value 0.
TEST(Metrics, ExpositionWritesEveryFamilyWithHelpAndType) {
  Snapshot counters;
  counters.values[static_cast<size_t>(Slot::kConnections)] = 3;
  // 2^53 must come out with all 16 digits, not rounded or in exponent form. The shift needs the
  // 64-bit operand: an int is too narrow for it.
  counters.values[static_cast<size_t>(Slot::kMessagesRelayed)] = uint64_t{1} << 53;
  counters.values[static_cast<size_t>(detail::nth(Slot::kHandshakesFirst, Handshake::k403))] = 4;
  counters.values[static_cast<size_t>(
      detail::nth(Slot::kTokenRejectionsFirst, TokenRejection::kWrongSubject))] = 2;
  counters.event_loops = 6;
  ProcessFigures process;
  // Each process figure has a flag saying whether it was read. The descriptor figures keep theirs
  // unset, which the checks at the end rely on.
  process.has_cpu = true;
  process.cpu_seconds = 1.25;
  process.has_resident = true;
  process.resident_bytes = 7340032;
  process.has_start_time = true;
  process.start_time_seconds = 1797793313.85;
  std::string text = exposition(counters, process);
  expect_well_formed(text);

  for (const char* expected : {
           "# TYPE chat_relay_connections gauge\nchat_relay_connections 3\n",
           "# TYPE chat_relay_event_loops gauge\nchat_relay_event_loops 6\n",
           "# TYPE chat_relay_messages_relayed_total counter\n"
           "chat_relay_messages_relayed_total 9007199254740992\n",
           "\nchat_relay_messages_to_nobody_total 0\n",
           "\nchat_relay_handshakes_total{status=\"101\"} 0\n"
           "chat_relay_handshakes_total{status=\"400\"} 0\n"
           "chat_relay_handshakes_total{status=\"403\"} 4\n",
           "\nchat_relay_token_rejections_total{reason=\"wrong_subject\"} 2\n",
           "\nchat_relay_cluster_forwards_total{outcome=\"no_answer\"} 0\n",
           "\nchat_relay_write_failures_total{reason=\"timed_out\"} 0\n",
           "\nprocess_cpu_seconds_total 1.25\n",
           "\nprocess_resident_memory_bytes 7340032\n",
           "\nprocess_start_time_seconds 1797793313.85\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
  // Figures that could not be read are left out, not written as 0.
  EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
  // A plain search for the name covers HELP and TYPE too: a figure that was not read leaves no
  // trace of its family.
  EXPECT_EQ(text.find("process_max_fds"), std::string::npos);
}

// A raw newline would split a HELP or sample line in two, so it becomes a backslash and an n.
// Backslashes are doubled in both places, and quotes in label values are escaped because they
// delimit the value.
TEST(Metrics, HelpAndLabelValuesAreEscaped) {
  Family family{"x_total", "a \\ and a\nnewline", "counter", "who", {}};
  family.samples = {{"plain", 1}, {"q\"b\\s\nn", 2.5}};
  std::string out;
  append_family(out, family);
  EXPECT_EQ(out,
            "# HELP x_total a \\\\ and a\\nnewline\n"
            "# TYPE x_total counter\n"
            "x_total{who=\"plain\"} 1\n"
            "x_total{who=\"q\\\"b\\\\s\\nn\"} 2.5\n");
}

}  // namespace
}  // namespace chat_relay::metrics
