/*
 * Turns the text of environment variables into checked settings and into one start-up line. The
 * two parsers take a raw value and return a struct that holds either the number or an error text,
 * which the caller must look at first. The line builder reads the variables through the lookup it
 * is given and does not run the parsers: it shows the drain value as written, so main calls it
 * only after both parsers have accepted their values.
 */
#include "app/features.hpp"

#include <string_view>

#include "app/options.hpp"
#include "server/console.hpp"

namespace chat_relay {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The non-empty items of a comma-separated list.
template <typename Each>
void for_each_item(std::string_view list, Each each) {
  // The bound includes list.size(), so an empty list or a trailing comma gives one last empty
  // item, which is skipped; the step past the end then stops the loop.
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = trimmed(list.substr(start, comma - start));
    if (!item.empty()) each(item);
    start = comma + 1;
  }
}

// A server URL with its user information (a user and password, or a token)
// replaced: "nats://***@host:4222".
std::string without_credentials(std::string_view url) {
  size_t authority = url.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  // Only the part before the path, query or fragment is searched, so an '@' further on is not
  // taken for the end of user information.
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += "***";
  out += url.substr(authority + at);
  return out;
}

const char* set(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

DrainSetting parse_drain_seconds(const char* value) {
  DrainSetting setting;
  if (value == nullptr || *value == '\0') return setting;
  std::string_view text(value);
  int seconds = 0;
  // Four characters are enough for kMaxDrainSeconds and keep the sum below at 9999 or less, so it
  // cannot overflow. Leading zeros count: "0060" is 60, "00060" is an error.
  bool valid = text.size() <= 4;
  for (char c : text) {
    if (c < '0' || c > '9') valid = false;
    if (valid) seconds = seconds * 10 + (c - '0');
  }
  if (!valid || seconds < kMinDrainSeconds || seconds > kMaxDrainSeconds) {
    setting.error = "CHAT_RELAY_DRAIN_SECONDS " + quoted(text) +
                    ": not a whole number of seconds from " + std::to_string(kMinDrainSeconds) +
                    " to " + std::to_string(kMaxDrainSeconds);
    return setting;
  }
  setting.seconds = seconds;
  return setting;
}

ReplicasSetting parse_nats_replicas(const char* value) {
  ReplicasSetting setting;
  if (value == nullptr || *value == '\0') return setting;
  std::string_view text(value);
  // Comparing one character works only while kMaxNatsReplicas is a single digit.
  if (text.size() != 1 || text[0] < '1' || text[0] > '0' + kMaxNatsReplicas) {
    setting.error = "CHAT_RELAY_NATS_REPLICAS " + quoted(text) + ": not a whole number from 1 to " +
                    std::to_string(kMaxNatsReplicas);
    return setting;
  }
  setting.replicas = text[0] - '0';
  return setting;
}

std::string features_line(const EnvLookup& env) {
  std::string line;
  // Must run before a feature adds its own text, since an empty line is what selects the opening
  // words over "; ".
  auto feature = [&line](std::string_view what) {
    line += line.empty() ? "optional features on: " : "; ";
    line += what;
  };
  if (const char* nats = set(env, "CHAT_RELAY_NATS")) {
    feature("cluster via ");
    std::string servers;
    for_each_item(nats, [&servers](std::string_view url) {
      if (!servers.empty()) servers += ",";
      servers += without_credentials(url);
    });
    console::append_escaped(line, servers);
  }
  const char* keys = set(env, "CHAT_RELAY_TOKEN_KEYS");
  const char* key_file = set(env, "CHAT_RELAY_TOKEN_KEYS_FILE");
  if (keys != nullptr || key_file != nullptr) {
    feature("signed names with ");
    if (keys != nullptr) {
      size_t count = 0;
      // Keys are only counted, so none reaches the line; a repeated key counts again.
      for_each_item(keys, [&count](std::string_view) { ++count; });
      line += std::to_string(count) + (count == 1 ? " key" : " keys");
      if (key_file != nullptr) line += " and ";
    }
    if (key_file != nullptr) {
      line += "keys from file ";
      console::append_escaped(line, key_file);
    }
  }
  if (const char* metrics = set(env, "CHAT_RELAY_METRICS")) {
    feature("metrics at ");
    console::append_escaped(line, metrics);
  }
  if (const char* drain = set(env, "CHAT_RELAY_DRAIN_SECONDS")) {
    feature("drain within ");
    console::append_escaped(line, drain);
    line += " s";
  }
  if (const char* host = set(env, "CHAT_RELAY_HOST")) {
    feature("listening on ");
    console::append_escaped(line, host);
    line += " only";
  }
  return line;
}

}  // namespace chat_relay
