/*
 * Turns the values of two environment variables into a list of keys or an error text.
 * token_keys_setting takes the text straight from one value or, through read_keys_file, from the
 * file the other names, then hands it to parse_token_keys. Failures come back as text in the
 * setting's error, so a caller has to look at that before using the keys.
 */
#include "app/token_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "relay/token.hpp"

namespace chat_relay {
namespace {

constexpr const char* kKeysVariable = "CHAT_RELAY_TOKEN_KEYS";
constexpr const char* kFileVariable = "CHAT_RELAY_TOKEN_KEYS_FILE";
// A list of keys is a few lines; anything bigger is the wrong file.
constexpr size_t kMaxKeysFileBytes = 64 * 1024;

// The whole file, or nullopt with `error` set.
std::optional<std::string> read_keys_file(const char* path, std::string& error) {
  // O_NONBLOCK: a FIFO named by mistake must not hang the start-up.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("cannot read ") + path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each append, so a source that never ends stops the loop too; exactly 65536
    // bytes still pass, 65537 do not.
    if (text.size() > kMaxKeysFileBytes) {
      error = std::string(path) + " is larger than " + std::to_string(kMaxKeysFileBytes) +
              " bytes: not a list of keys";
      break;
    }
  }
  ::close(fd);
  // A non-empty error is the failure flag, so it must be empty on entry; text read before a
  // failure is dropped.
  if (!error.empty()) return std::nullopt;
  return text;
}

}  // namespace

TokenKeysSetting token_keys_setting(const char* keys, const char* keys_file) {
  TokenKeysSetting setting;
  if (keys == nullptr && keys_file == nullptr) return setting;
  // Set before the checks, so each error return below has enabled true and no keys.
  setting.enabled = true;
  if (keys != nullptr && keys_file != nullptr) {
    setting.error = std::string(kKeysVariable) + " and " + kFileVariable + " are both set; set one";
    return setting;
  }
  std::string text;
  const char* variable = kKeysVariable;
  if (keys != nullptr) {
    text = keys;
  } else {
    variable = kFileVariable;
    std::optional<std::string> file = read_keys_file(keys_file, setting.error);
    if (!file) {
      setting.error = std::string(variable) + ": " + setting.error;
      return setting;
    }
    text = std::move(*file);
  }
  TokenKeys parsed = parse_token_keys(text);
  if (!parsed.error.empty()) {
    setting.error = std::string(variable) + ": " + parsed.error;
    return setting;
  }
  setting.keys = std::move(parsed.keys);
  return setting;
}

}  // namespace chat_relay
