// Tokens for end-to-end tests of signed names, minted by scripts/mint-token
// as an operator would, so the script is checked against the server too.
#pragma once

#include <stdio.h>

#include <string>
#include <string_view>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {

// Test keys, long enough for HS256. The second is longer than SHA-256's
// block, which HMAC hashes first.
inline const std::string kTokenKey = "first-test-key-0123456789abcdefghijklmnop";
inline const std::string kTokenKey2 =
    "second-test-key-longer-than-one-sha256-block-0123456789abcdefghijklmnopqrstuvwxyz";

// A token for `name` from the first key of `keys` (as CHAT_RELAY_TOKEN_KEYS
// holds them), or "" when the script failed.
inline std::string mint_token(std::string_view keys, std::string_view name, int seconds = 600) {
  auto quoted = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    return out + "'";
  };
  std::string command = "CHAT_RELAY_TOKEN_KEYS=" + quoted(keys) + " " +
                        quoted(source_dir() + "/scripts/mint-token") + " " + quoted(name) + " " +
                        std::to_string(seconds);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[512];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace chat_relay::testing
