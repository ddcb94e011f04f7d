// The optional features that CHAT_RELAY_* environment variables turn on:
// reading the settings main acts on itself, and the start-up line that says
// which features are on. Pure functions over the variables' values.
#pragma once

#include <functional>
#include <string>

namespace chat_relay {

// Drain time limits: at least a second, so a signal can still reach the
// clients, and at most an hour, far beyond any supervisor's stop timeout
// (systemd's default is 90 s) yet small enough that a typo is caught.
inline constexpr int kMinDrainSeconds = 1;
inline constexpr int kMaxDrainSeconds = 3600;

struct DrainSetting {
  int seconds = 0;    // 0: off, signals keep their default action
  std::string error;  // the start-up error line, when the value is not valid
};

// CHAT_RELAY_DRAIN_SECONDS: unset or empty is off; otherwise a whole number
// of seconds from kMinDrainSeconds to kMaxDrainSeconds, in decimal digits.
DrainSetting parse_drain_seconds(const char* value);

// JetStream keeps a stream on five servers at most.
inline constexpr int kMaxNatsReplicas = 5;

struct ReplicasSetting {
  int replicas = 1;
  std::string error;  // the start-up error line, when the value is not valid
};

// CHAT_RELAY_NATS_REPLICAS: unset or empty is 1; otherwise a whole number
// from 1 to kMaxNatsReplicas, in decimal digits.
ReplicasSetting parse_nats_replicas(const char* value);

// Looks a variable up as getenv(3) does: null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The start-up line (without its date) naming the optional features that are
// set, with their settings but never a secret: keys are counted, a key file
// is named, and a NATS URL shows no user or password. Empty when none is set
// (an empty variable counts as unset).
std::string features_line(const EnvLookup& env);

}  // namespace chat_relay
