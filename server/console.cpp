#include "server/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace chat_relay::console {
namespace {

std::atomic<int> out_fd{STDOUT_FILENO};

// Lines are short; a thread's buffer keeps its capacity, so steady-state
// console output allocates nothing.
std::string& line_buffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void write_out(std::initializer_list<std::string_view> parts) {
  if (parts.size() == 1) {
    write_all(out_fd.load(std::memory_order_relaxed), *parts.begin());
    return;
  }
  std::string& line = line_buffer();
  for (std::string_view p : parts) line.append(p);
  write_all(out_fd.load(std::memory_order_relaxed), line);
}

void log_error(std::initializer_list<std::string_view> parts) {
  std::string& line = line_buffer();
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  line.append(stamp, n);
  for (std::string_view p : parts) line.append(p);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

int set_out_fd(int fd) { return out_fd.exchange(fd); }

}  // namespace chat_relay::console
