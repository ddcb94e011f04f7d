/*
 * Checks how single drain values are parsed and how a set of variables is summed up in one line of
 * text. The summary gets its variables through a lookup callback, so line_for can serve them from
 * a map and no test has to set a real environment variable.
 */
#include "app/features.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace chat_relay {
namespace {

TEST(DrainSeconds, AcceptsWholeSecondsInRangeAndRefusesTheRest) {
  struct Case {
    const char* value;
    int seconds;  // -1: an error
  };
  // Null (unset) and empty both give 0 without an error. 4294967306 is 2^32 + 10, so a parser that
  // wrapped to 32 bits would take it for a valid 10.
  const Case cases[] = {
      {nullptr, 0}, {"", 0},      {"1", 1},    {"30", 30},    {"3600", 3600},
      {"0", -1},    {"3601", -1}, {"-5", -1},  {"+5", -1},    {"5s", -1},
      {" 5", -1},   {"1.5", -1},  {"abc", -1}, {"99999", -1}, {"4294967306", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    DrainSetting setting = parse_drain_seconds(c.value);
    // A refused value leaves seconds at 0 too, so the error text alone tells it from an unset one.
    if (c.seconds < 0) {
      EXPECT_EQ(setting.seconds, 0);
      EXPECT_NE(setting.error.find("CHAT_RELAY_DRAIN_SECONDS"), std::string::npos);
    } else {
      EXPECT_EQ(setting.seconds, c.seconds);
      EXPECT_EQ(setting.error, "");
    }
  }
  EXPECT_EQ(parse_drain_seconds("x\n").error,
            "CHAT_RELAY_DRAIN_SECONDS \"x\\n\": not a whole number of seconds from 1 to 3600");
}

std::string line_for(const std::map<std::string, std::string>& vars) {
  // The pointer handed back refers into vars, which outlives the call; a missing name gives null,
  // as getenv does.
  return features_line([&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(FeaturesLine, NamesWhatIsOnWithoutSecrets) {
  EXPECT_EQ(line_for({}), "");
  EXPECT_EQ(line_for({{"CHAT_RELAY_NATS", ""}, {"CHAT_RELAY_HOST", ""}}), "");
  EXPECT_EQ(line_for({{"CHAT_RELAY_DRAIN_SECONDS", "10"}}),
            "optional features on: drain within 10 s");
  // The comma after the second key adds no third one, and the space between the two URLs is
  // dropped.
  EXPECT_EQ(line_for({{"CHAT_RELAY_NATS", "nats://alice:s3cret@n1:4222, nats://tok@n2:4222/x"},
                      {"CHAT_RELAY_TOKEN_KEYS", "k1secret,k2secret,"},
                      {"CHAT_RELAY_METRICS", "127.0.0.1:9100"},
                      {"CHAT_RELAY_DRAIN_SECONDS", "30"},
                      {"CHAT_RELAY_HOST", "::1"}}),
            "optional features on: cluster via nats://***@n1:4222,nats://***@n2:4222/x; signed "
            "names with 2 keys; metrics at 127.0.0.1:9100; drain within 30 s; listening on ::1 "
            "only");
  std::string from_file = line_for({{"CHAT_RELAY_TOKEN_KEYS_FILE", "/etc/keys\n"},
                                    {"CHAT_RELAY_NATS", "nats://127.0.0.1:4222"}});
  EXPECT_EQ(from_file,
            "optional features on: cluster via nats://127.0.0.1:4222; signed names with keys from "
            "file /etc/keys\\n");
  EXPECT_EQ(from_file.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace chat_relay
