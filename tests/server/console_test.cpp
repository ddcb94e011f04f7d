#include "server/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/console_capture.hpp"

namespace chat_relay::console {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleEscape, ControlBytesOnlyAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"alice", "alice"},
      {"team/alice b", "team/alice b"},
      {"a\\nb", "a\\nb"},  // a backslash the client sent stays one
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"~", "~"},
      {"evil\nServer stopped", "evil\\nServer stopped"},
      {"\r\t", "\\r\\t"},
      {std::string("\0", 1), "\\x00"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\x1f\x7f\x20", "\\x1f\\x7f "},
      {"\x0b\x0c\x08", "\\x0b\\x0c\\x08"},
      {"\n", "\\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    append_escaped(out, c.in);
    EXPECT_EQ(out, "kept:" + c.out) << c.out;
  }
}

// Lines written to a memory file, read back whole.
class ConsoleLines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(capture_.ok()); }
  std::string written() { return capture_.text(); }
  testing::ConsoleCapture capture_;
};

TEST_F(ConsoleLines, OnlyMarkedPartsAreEscaped) {
  write_out({"New Connection: ", escaped("evil\nServer stopped"), " | Total: ", "1", "\n"});
  write_out({escaped("bare\r\n")});
  write_out({"forwarded\n"});
  write_out({"Website mode : ", std::string("true")});
  EXPECT_EQ(written(),
            "New Connection: evil\\nServer stopped | Total: 1\n"
            "bare\\r\\nforwarded\nWebsite mode : true");
}

// Held lines stay out of the console until this thread writes another
// line or flushes them, or ends; then they come out whole, once, in order,
// before the later line. A flush is asked for once until it has run, and
// held text never grows past what one write keeps whole.
TEST_F(ConsoleLines, HeldLinesGoOutBeforeTheThreadsNextLine) {
  EXPECT_TRUE(hold_out("forwarded\n"));
  EXPECT_FALSE(hold_out("SEND MESSAGE FAILED error :  x\nforwarded\n"));
  EXPECT_EQ(written(), "");
  write_out({"doesnt exist :  ", escaped("bob"), "\n"});
  std::string expected =
      "forwarded\nSEND MESSAGE FAILED error :  x\nforwarded\ndoesnt exist :  bob\n";
  EXPECT_EQ(written(), expected);
  EXPECT_FALSE(hold_out("forwarded\n"));
  flush_held();
  expected += "forwarded\n";
  EXPECT_EQ(written(), expected);

  EXPECT_TRUE(hold_out("mine\n"));
  std::thread other([] {
    write_out({"other\n"});
    EXPECT_TRUE(hold_out("at its end\n"));
  });
  other.join();
  expected += "other\nat its end\n";
  EXPECT_EQ(written(), expected);

  const std::string long_line = std::string(PIPE_BUF - 4, 'x') + "\n";
  EXPECT_FALSE(hold_out(long_line));
  expected += "mine\n";
  EXPECT_EQ(written(), expected);
  EXPECT_FALSE(hold_out(long_line));
  expected += long_line;
  EXPECT_EQ(written(), expected);
  flush_held();
  EXPECT_EQ(written(), expected + long_line);
}

// Each line names its writer and its number, and is filled with its writer's
// letter: a line spliced with another, cut, lost or out of order shows.
std::string test_line(int thread, int seq, size_t size) {
  std::string head = "t" + std::to_string(thread) + " " + std::to_string(seq) + " ";
  std::string line = head + std::string(size - head.size() - 1, static_cast<char>('a' + thread));
  line.push_back('\n');
  return line;
}

std::string check_lines(const std::string& all, int threads, int lines_each) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) return "unterminated line at " + std::to_string(at);
    std::string line = all.substr(at, end + 1 - at);
    at = end + 1;
    int thread = -1;
    int seq = -1;
    if (std::sscanf(line.c_str(), "t%d %d ", &thread, &seq) != 2 || thread < 0 ||
        thread >= threads) {
      return "bad line head: " + line.substr(0, 40);
    }
    if (seq != next[static_cast<size_t>(thread)]) {
      return "line " + std::to_string(seq) + " of t" + std::to_string(thread) + " out of order";
    }
    next[static_cast<size_t>(thread)]++;
    if (line != test_line(thread, seq, line.size())) {
      return "mixed line " + std::to_string(seq) + " of t" + std::to_string(thread);
    }
  }
  for (int t = 0; t < threads; ++t) {
    if (next[static_cast<size_t>(t)] != lines_each) return "lines lost of t" + std::to_string(t);
  }
  return "";
}

// Standard output redirected to the write end of `fds` (a pipe or a socket
// pair) while a thread reads everything from the other end; finish() puts
// the console back and gives what was read.
class ReadConsole {
 public:
  explicit ReadConsole(const int (&fds)[2]) : read_fd_(fds[0]), write_fd_(fds[1]) {
    previous_ = set_out_fd(write_fd_);
    reader_ = std::thread([this] {
      char buffer[16384];
      ssize_t n;
      while ((n = ::read(read_fd_, buffer, sizeof buffer)) > 0) {
        all_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  std::string finish() {
    set_out_fd(previous_);
    ::close(write_fd_);
    reader_.join();
    ::close(read_fd_);
    return std::move(all_);
  }

 private:
  int read_fd_;
  int write_fd_;
  int previous_ = -1;
  std::string all_;
  std::thread reader_;
};

// Many threads write long and short lines while another thread reads;
// every line arrives whole, once, and in its writer's order.
TEST(ConsoleConcurrency, LongAndShortLinesNeverMix) {
  enum class Kind { kPipe, kNonBlockingPipe, kSocket };
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 40;
  constexpr size_t kLong = 64 * 1024;
  for (Kind kind : {Kind::kPipe, Kind::kNonBlockingPipe, Kind::kSocket}) {
    SCOPED_TRACE(static_cast<int>(kind));
    int fds[2];
    if (kind == Kind::kSocket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    if (kind == Kind::kNonBlockingPipe) {
      ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    }
    ReadConsole console(fds);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLinesEach; ++i) {
          // Long lines now and then, short ones (the common case) between.
          size_t size = (i + t) % 4 == 0 ? kLong + static_cast<size_t>(t) : 20 + 7 * (i % 5);
          std::string line = test_line(t, i, size);
          if (i % 2 == 0) {
            write_out({line});
          } else {
            write_out({std::string_view(line).substr(0, 5), line.substr(5)});
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(check_lines(console.finish(), kThreads, kLinesEach), "");
  }
}

// A non-blocking console whose reader has stopped: a line waits a bounded
// time and is dropped, the lines after it do not wait, and once the reader
// is back the next line starts on a line of its own.
TEST(ConsoleConcurrency, StalledNonBlockingConsoleDropsAndRecovers) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  int previous = set_out_fd(fds[1]);
  std::string first(static_cast<size_t>(capacity) + 1000, 'x');
  first.back() = '\n';
  auto done = std::async(std::launch::async, [&] {
    write_out({first});
    write_out({"dropped\n"});
  });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  std::string all;
  auto drain = [&] {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      all.append(buffer, static_cast<size_t>(n));
    }
  };
  drain();
  write_out({"after\n"});
  drain();
  set_out_fd(previous);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(all, std::string(static_cast<size_t>(capacity), 'x') + "\nafter\n");
}

// Lines queued under the callers' own lock come out in the order of that
// lock, whole and once, though any thread may write them, now or at the
// end of a turn; and each thread's lines keep their order around its queued
// ones: a line it held goes before its queued line, and its next line after
// it.
TEST(ConsoleConcurrency, OrderedLinesKeepTheLocksOrderAndEachThreadsOwn) {
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  // A pipe: many threads' writes to a memory file may overwrite each
  // other, as such a file has no shared position lock.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ReadConsole console(fds);
  std::mutex order;
  int queued = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each iteration plays a loop's turn: some ask for the flush at its
        // end first, and queued lines then wait for that flush.
        bool flush_due = i % 4 == 0 && flush_at_turn_end();
        std::string mine = std::to_string(t) + " " + std::to_string(i);
        if (i % 3 == 1) flush_due |= hold_out("h " + mine + "\n");
        {
          std::lock_guard lock(order);
          // Now and then a line longer than one shared write.
          std::string tail = i % 50 == 0 ? " " + std::string(PIPE_BUF + 100, 'p') : "";
          queue_ordered({"o ", std::to_string(++queued), " ", mine, tail, "\n"});
        }
        write_ordered();
        if (i % 3 == 2) write_out({"a ", mine, "\n"});
        if (flush_due) flush_held();
      }
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(console.finish());
  std::string line;
  int next_queued = 1;
  // Per thread, the last (iteration, phase) seen: held 0, queued 1, after 2.
  std::vector<std::pair<int, int>> last(kThreads, {-1, 2});
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::istringstream in(line);
    char kind = 0;
    int k = 0;
    int t = -1;
    int i = -1;
    in >> kind;
    if (kind == 'o') {
      in >> k;
      ASSERT_EQ(k, next_queued++) << line;
    }
    in >> t >> i;
    ASSERT_TRUE(t >= 0 && t < kThreads && in) << line;
    if (kind == 'o' && i % 50 == 0) {
      ASSERT_EQ(line.size(), line.find('p') + PIPE_BUF + 100);
    }
    std::pair<int, int> at{i, kind == 'h' ? 0 : kind == 'o' ? 1 : 2};
    ASSERT_LT(last[static_cast<size_t>(t)], at) << line;
    last[static_cast<size_t>(t)] = at;
  }
  EXPECT_EQ(next_queued, kThreads * kEach + 1);
  EXPECT_EQ(count, kThreads * kEach * 5 / 3);
}

}  // namespace
}  // namespace chat_relay::console
