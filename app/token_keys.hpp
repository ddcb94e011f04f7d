// The keys of signed names, from the environment: CHAT_RELAY_TOKEN_KEYS
// holds them, or CHAT_RELAY_TOKEN_KEYS_FILE names a file that does (a
// secret does not belong on a process list).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace chat_relay {

struct TokenKeysSetting {
  bool enabled = false;
  std::vector<std::string> keys;
  // Why the server must not start: the setting asks for signed names but
  // gives no usable key. Names the variable and the problem, never a key.
  std::string error;
};

// From the two variables' values (null when unset). Set but empty counts as
// set: a server meant to check names must not run open because a secret
// failed to reach its environment. Both set is an error too.
TokenKeysSetting token_keys_setting(const char* keys, const char* keys_file);

}  // namespace chat_relay
