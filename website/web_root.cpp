#include "website/web_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace chat_relay {
namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kInternal = "500 Internal Server Error";

// O_NONBLOCK: a FIFO placed in the web directory must not stall the event
// loop inside open(2) waiting for a writer; regular files and directories
// ignore the flag. O_NOCTTY: a terminal device reached through a link must
// not become the process's controlling terminal.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

void fail(OpenedFile& file, int status, std::string_view text) {
  file.fd = UniqueFd();
  file.status = status;
  file.error_text = text;
}

// After a failure that is neither "no such file" nor "permission denied":
// if a leading part of the path is something other than a directory, the
// file cannot exist, and that is what the client is told.
bool leading_part_is_no_directory(std::string_view path) {
  std::string prefix(path);  // failure path only
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (i == 0 || path[i - 1] == '/') continue;  // empty part
    if (i < path.size()) prefix[i] = '\0';
    struct stat info {};
    int rc = ::stat(prefix.c_str(), &info);
    if (i < path.size()) prefix[i] = '/';
    if (rc != 0) return false;
    if (!S_ISDIR(info.st_mode)) return true;
  }
  return false;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile open_for_reply(const WebPath& path) {
  OpenedFile file;
  std::string_view name = path.view();
  // The C string would end at the NUL, naming another file than was asked.
  if (name.find('\0') != std::string_view::npos) {
    fail(file, 500, kInternal);
    return file;
  }
  int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) {
      fail(file, 404, kNotFound);
    } else if (error == EACCES || error == EPERM) {
      fail(file, 403, kForbidden);
    } else if (leading_part_is_no_directory(name)) {
      fail(file, 404, kNotFound);
    } else {
      fail(file, 500, kInternal);
    }
    return file;
  }
  file.fd = UniqueFd(fd);
  if (::fstat(fd, &file.info) != 0) {
    int error = errno;
    if (error == ENOENT) {
      fail(file, 404, kNotFound);
    } else if (error == EACCES || error == EPERM) {
      fail(file, 403, kForbidden);
    } else {
      fail(file, 500, kInternal);
    }
  }
  return file;
}

OpenedFile open_quietly(const WebPath& path) {
  OpenedFile file;
  if (path.view().find('\0') != std::string_view::npos) {
    fail(file, 500, kInternal);
    return file;
  }
  int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) {
    fail(file, 500, kInternal);
    return file;
  }
  file.fd = UniqueFd(fd);
  if (::fstat(fd, &file.info) != 0) fail(file, 500, kInternal);
  return file;
}

}  // namespace chat_relay
