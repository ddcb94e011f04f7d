#include "server/console.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "server/chars.hpp"
#include "server/scratch.hpp"

namespace chat_relay::console {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe takes a write of at most PIPE_BUF bytes whole or not at all, and a
// regular file takes any write whole, so such lines may be written while
// other threads write theirs. A longer line is split by the pipe and mixes
// with the others: it is written while no other line is.
constexpr size_t kSharedLineLimit = PIPE_BUF;

// How long a line waits for a console that takes no bytes (a non-blocking
// standard output whose reader has stopped reading). Waiting for ever would
// hold up the event loop that prints, and every other one behind the console
// lock; not waiting at all would cut lines in two. Past this the rest of the
// line is dropped, and until the console takes bytes again the lines after it
// are tried once each and dropped without waiting.
constexpr std::chrono::milliseconds kStallLimit{1000};

// Lines are short; a thread's buffer keeps this much capacity, so
// steady-state console output allocates nothing, and gives back what a long
// line took.
constexpr size_t kKeptLineCapacity = 16 * 1024;

// Short lines share the lock, a long or unfinished line holds it alone. The
// writer goes first, so a long line is not held off for ever by a steady
// stream of short ones.
class LineLock {
 public:
  LineLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Standard output or standard error. The descriptor and whether short lines
// may share it live in one word, so a redirection cannot pair the one with
// the other's kind.
class Target {
 public:
  explicit Target(int fd) : state_(pack(fd, Kind::kUnknown)) {}

  struct Use {
    int fd;
    bool shared;
  };
  Use use() {
    uint64_t state = state_.load(std::memory_order_acquire);
    int fd = static_cast<int>(static_cast<uint32_t>(state));
    auto kind = static_cast<Kind>(state >> 32);
    if (kind == Kind::kUnknown) {
      // Found out at the first line, not at start-up: the descriptor is
      // whatever it is by then.
      kind = short_writes_whole(fd) ? Kind::kShared : Kind::kExclusive;
      state_.compare_exchange_strong(state, pack(fd, kind), std::memory_order_acq_rel);
    }
    return {fd, kind == Kind::kShared};
  }
  int set_fd(int fd) {
    return static_cast<int>(static_cast<uint32_t>(state_.exchange(pack(fd, Kind::kUnknown))));
  }

  // A line was dropped part way: the next one first ends it.
  std::atomic<bool> cut{false};
  // The console has taken no bytes for kStallLimit.
  std::atomic<bool> stalled{false};

 private:
  enum class Kind : uint32_t { kUnknown, kShared, kExclusive };
  static uint64_t pack(int fd, Kind kind) {
    return static_cast<uint64_t>(kind) << 32 | static_cast<uint32_t>(fd);
  }
  // Sockets and terminals may take part of a short write and let another
  // thread's bytes follow it; pipes and regular files never do.
  static bool short_writes_whole(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode);
  }

  std::atomic<uint64_t> state_;
};

struct Console {
  LineLock lock;
  Target out{STDOUT_FILENO};
  Target err{STDERR_FILENO};
};

// Made at its first use, as a line may be printed during static
// initialisation, and never destroyed: event-loop threads may still print
// while the process exits.
Console& the_console() {
  static Console* console = new Console;
  return *console;
}

std::string& line_buffer() {
  thread_local Scratch buffer;
  buffer.text.clear();
  return buffer.text;
}

// Done with a line: it is emptied, and a long line's room goes.
void give_back(std::string& line) {
  line.clear();
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

void append_parts(std::string& line, std::initializer_list<Part> parts) {
  for (const Part& p : parts) {
    if (p.escape) {
      append_escaped(line, p.text);
    } else {
      line.append(p.text);
    }
  }
}

void note_progress(Target& target) {
  if (target.stalled.load(std::memory_order_relaxed)) {
    target.stalled.store(false, std::memory_order_relaxed);
  }
}

// Waits until `fd` can take bytes or `deadline` passes; false on the latter.
bool wait_writable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;  // writable, or failed: the next write says which
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Writes `text` from `written` on; the exclusive hold is taken. False when
// the console failed or stalled before the end.
bool write_rest(Target& target, int fd, std::string_view text, size_t& written) {
  Clock::time_point deadline{};  // set at the first wait after progress
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      deadline = {};
      note_progress(target);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        !target.stalled.load(std::memory_order_relaxed)) {
      if (deadline == Clock::time_point{}) deadline = Clock::now() + kStallLimit;
      if (wait_writable(fd, deadline)) continue;
      target.stalled.store(true, std::memory_order_relaxed);
    }
    return false;
  }
  return true;
}

void write_alone(Target& target, int fd, std::string_view text, size_t written) {
  Console& console = the_console();
  console.lock.lock();
  if (target.cut.load(std::memory_order_relaxed)) {
    size_t done = 0;
    if (!write_rest(target, fd, "\n", done)) {
      console.lock.unlock();
      return;
    }
    target.cut.store(false, std::memory_order_relaxed);
  }
  if (!write_rest(target, fd, text, written) && written > 0) {
    target.cut.store(true, std::memory_order_relaxed);
  }
  console.lock.unlock();
}

// One line, whole and not mixed with any other. The common case, a short
// line on a pipe or a file, is one write(2) under the shared hold.
void write_line(Target& target, std::string_view text) {
  if (text.empty()) return;
  Target::Use use = target.use();
  size_t written = 0;
  if (use.shared && text.size() <= kSharedLineLimit &&
      !target.cut.load(std::memory_order_relaxed)) {
    Console& console = the_console();
    console.lock.lock_shared();
    ssize_t n;
    do {
      n = ::write(use.fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    console.lock.unlock();
    if (n == static_cast<ssize_t>(text.size())) {
      note_progress(target);
      return;
    }
    if (n < 0) {
      // A full pipe took nothing: the line waits below, alone.
      bool full = errno == EAGAIN || errno == EWOULDBLOCK;
      if (!full || target.stalled.load(std::memory_order_relaxed)) return;
    } else {
      written = static_cast<size_t>(n);  // a full disk, say
    }
  }
  write_alone(target, use.fd, text, written);
}

// Writes `text`, whole lines, in pieces of at most kSharedLineLimit bytes cut
// at line ends, so that a crowd's lines keep to the shared hold; a longer
// line goes alone.
void write_whole_lines(Target& target, std::string_view text) {
  while (!text.empty()) {
    size_t end = text.size();
    if (end > kSharedLineLimit) {
      size_t cut = text.rfind('\n', kSharedLineLimit - 1);
      end = cut == std::string_view::npos ? text.find('\n', kSharedLineLimit) : cut;
      end = end == std::string_view::npos ? text.size() : end + 1;
    }
    write_line(target, text.substr(0, end));
    text.remove_prefix(end);
  }
}

// The lines of queue_ordered(). Queueing takes only the short hold of the
// queue's mutex, so the caller's lock is not held through a write(2): the
// registry's write lock, held by every registration of every loop, would
// otherwise serialise them on the console's system call. One thread at a
// time writes the queue out, so lines leave in the order they were queued.
struct OrderedLines {
  std::mutex queue_mutex;
  std::string queue;    // under queue_mutex
  uint64_t queued = 0;  // under queue_mutex: lines queued so far
  std::mutex write_mutex;
  std::string batch;                 // under write_mutex: the lines being written
  std::atomic<uint64_t> written{0};  // how many of the queued lines are out
};

// Never destroyed, like the console itself.
OrderedLines& ordered_lines() {
  static OrderedLines* lines = new OrderedLines;
  return *lines;
}

// The number of this thread's last queued line, while it may not be out.
thread_local uint64_t last_queued = 0;

// Writes the queue until it is empty; write_mutex is held.
void drain_ordered(OrderedLines& o) {
  for (;;) {
    uint64_t upto = 0;
    {
      std::lock_guard lock(o.queue_mutex);
      if (o.queue.empty()) return;
      o.batch.swap(o.queue);
      upto = o.queued;
    }
    write_whole_lines(the_console().out, o.batch);
    o.written.store(upto, std::memory_order_release);
    o.batch.clear();
    // What a crowd's lines took goes once they are out: this buffer and
    // the queue swap, so both keep at most one write's worth.
    if (o.batch.capacity() > kSharedLineLimit) std::string().swap(o.batch);
  }
}

// Whether a line this thread queued may not be out yet. Only a thread that
// queued a line while another one was writing the queue can find so.
bool ordered_pending() {
  if (last_queued == 0) return false;
  if (ordered_lines().written.load(std::memory_order_acquire) < last_queued) return true;
  last_queued = 0;
  return false;
}

// Queues this thread's held lines behind its queued ones; the caller sees
// to write_ordered().
void queue_held();

// Lines held back by hold_out(). Whatever a thread still holds when it
// ends goes out then.
struct HeldLines {
  ~HeldLines() { flush(); }
  // The end of the turn (or of the thread): the held lines and this
  // thread's queued ones go out.
  void flush() {
    flush_due = false;
    write();
    if (ordered_pending()) write_ordered();
  }
  void write() {
    if (text().empty()) return;
    if (ordered_pending()) {
      // Behind this thread's queued line, rather than wait for it.
      queue_held();
      write_ordered();
      return;
    }
    write_line(the_console().out, text());
    give_back(text());
  }
  std::string& text() { return lines.text; }
  Scratch lines;
  bool flush_due = false;
};
thread_local HeldLines held;

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  constexpr auto& kHex = chars::kHexDigitsLower;
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char code[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
        out.append(code, sizeof code);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

void write_out(std::initializer_list<Part> parts) {
  held.write();
  if (ordered_pending()) {
    queue_ordered(parts);
    write_ordered();
    return;
  }
  Target& out = the_console().out;
  if (parts.size() == 1 && !parts.begin()->escape) {
    write_line(out, parts.begin()->text);
    return;
  }
  std::string& line = line_buffer();
  append_parts(line, parts);
  write_line(out, line);
  give_back(line);
}

bool hold_out(std::string_view lines) {
  // Held text stays short enough to go out in one write that other
  // threads' lines cannot split.
  if (held.text().size() + lines.size() > kSharedLineLimit) held.write();
  held.text().append(lines);
  return !std::exchange(held.flush_due, true);
}

bool flush_at_turn_end() {
  return !std::exchange(held.flush_due, true);
}

void flush_held() {
  held.flush();
}

namespace {

// Queues what `append` adds to the queue, under the queue's lock, after this
// thread's held lines.
template <typename Append>
void queue_with(Append append) {
  OrderedLines& o = ordered_lines();
  std::lock_guard lock(o.queue_mutex);
  // This thread's held lines came first, so they go first.
  if (!held.text().empty()) {
    o.queue.append(held.text());
    give_back(held.text());
  }
  append(o.queue);
  last_queued = ++o.queued;
}

void queue_held() {
  queue_with([](std::string&) {});
}

}  // namespace

void queue_ordered(std::initializer_list<Part> parts) {
  queue_with([parts](std::string& queue) { append_parts(queue, parts); });
}

void write_ordered() {
  // The flush at the end of this thread's turn writes it, with whatever
  // else the turn queues.
  if (held.flush_due) return;
  OrderedLines& o = ordered_lines();
  // A thread that finds another writing leaves its line to that one, which
  // looks at the queue again after it has let go: a line queued while it
  // wrote is then written by it, or by whoever took over from it.
  while (o.write_mutex.try_lock()) {
    drain_ordered(o);
    o.write_mutex.unlock();
    std::lock_guard lock(o.queue_mutex);
    if (o.queue.empty()) return;
  }
}

void log_error(std::initializer_list<Part> parts) {
  held.write();
  std::string& line = line_buffer();
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  line.append(stamp, n);
  append_parts(line, parts);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  write_line(the_console().err, line);
  give_back(line);
}

int set_out_fd(int fd) {
  return the_console().out.set_fd(fd);
}

}  // namespace chat_relay::console
