// Reading the process figures out of /proc's texts.
#include "server/process_figures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

namespace chat_relay::metrics {
namespace {

// A process name may hold spaces and parentheses. With "(x) R 1 2 (y)", counting from the first
// closing parenthesis would shift every field; from the last one, the state is field 3 and
// starttime the 20th word.
TEST(ProcessFigures, StatFieldsAreCountedFromTheLastParenthesis) {
  // starttime 22 = 1964879, vsize 23 = 3133440, rss 24 = 388.
  const std::string tail =
      " R 1582 1582 25472 0 -1 4194304 99 0 0 0 250 50 0 0 20 0 1 0 1964879 3133440 388 "
      "18446744073709551615 93904362844160 0\n";
  for (const char* name : {"(cat)", "(a b)", "(x) R 1 2 (y)", "()"}) {
    std::optional<ProcStat> stat = parse_proc_stat("1585 " + std::string(name) + tail);
    ASSERT_TRUE(stat) << name;
    EXPECT_EQ(stat->start_ticks, 1964879u) << name;
    EXPECT_EQ(stat->virtual_bytes, 3133440u);
    EXPECT_EQ(stat->resident_pages, 388u);
  }
  // In turn: no text, no parentheses, too few fields, and a start time that is not a number.
  for (std::string_view bad : {"", "1585 cat R 1", "1585 (cat) R 1582 1582",
                               "1585 (cat) R 1582 1582 25472 0 -1 4194304 99 0 0 0 250 50 0 0 "
                               "20 0 1 0 x 2 3"}) {
    EXPECT_FALSE(parse_proc_stat(bad)) << bad;
  }
}

TEST(ProcessFigures, BootTimeIsTheBtimeLine) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1797773342\nprocesses 9\n"), 1797773342u);
  EXPECT_EQ(parse_boot_time("btime 17\n"), 17u);
  EXPECT_FALSE(parse_boot_time("cpu 1\nprocesses 9\n"));
  EXPECT_FALSE(parse_boot_time("btime x\n"));
  // The key must begin its line; finding "btime" inside a longer word is not enough.
  EXPECT_FALSE(parse_boot_time("xbtime 5\n"));
}

TEST(ProcessFigures, ThisProcessFiguresArePlausible) {
  ProcessFigures figures = read_process_figures();
  // Figures that were not read must not reach the comparisons below, so the test stops here.
  ASSERT_TRUE(figures.has_resident && figures.has_open_fds && figures.has_cpu &&
              figures.has_start_time && figures.has_max_fds);
  EXPECT_GT(figures.resident_bytes, 1 << 20);
  EXPECT_GE(figures.open_fds, 3);  // standard input, output and error
  EXPECT_GE(figures.max_fds, figures.open_fds);
  double now = static_cast<double>(std::time(nullptr));
  // The clock is read in whole seconds while the start time has a fraction, so a fresh process may
  // seem to start slightly in the future.
  EXPECT_LE(figures.start_time_seconds, now + 2);
  EXPECT_GT(figures.start_time_seconds, now - 24 * 3600);
}

}  // namespace
}  // namespace chat_relay::metrics
