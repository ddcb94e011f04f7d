// Opening what a file route names under the web directory, with the error
// reply each kind of failure gets.
#pragma once

#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "website/static_path.hpp"

namespace chat_relay {

// An open descriptor, closed when the owner goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
  // 0 when open; otherwise the status and text of the error reply.
  int status = 0;
  std::string_view error_text;

  bool ok() const { return status == 0; }
  bool is_directory() const { return S_ISDIR(info.st_mode); }
};

// Opens `path` (symbolic links followed) and reads its metadata. Failures:
// a NUL byte in the path 500; no such file 404; permission denied 403; any
// other failure 404 when a leading part of the path (the web directory,
// each deeper part in turn, the whole path last) exists but is no
// directory, else 500 (also when a leading part cannot be inspected).
OpenedFile open_for_reply(const WebPath& path);

// Opens `path` with no error mapping: for the index file of a directory,
// where any failure just means "list the directory".
OpenedFile open_quietly(const WebPath& path);

}  // namespace chat_relay
