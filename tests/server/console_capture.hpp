// Standard-output lines of the process, captured for a test: while a
// ConsoleCapture lives, console::write_out goes to an in-memory file that the
// test reads back.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "server/console.hpp"

namespace chat_relay::testing {

class ConsoleCapture {
 public:
  ConsoleCapture() : fd_(::memfd_create("console", 0)), previous_(console::set_out_fd(fd_)) {}
  ~ConsoleCapture() {
    console::set_out_fd(previous_);
    ::close(fd_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Everything written from byte `from` on.
  std::string text(off_t from = 0) const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::pread(fd_, buffer, sizeof buffer, from)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
      from += n;
    }
    return out;
  }

 private:
  int fd_;
  int previous_;
};

}  // namespace chat_relay::testing
