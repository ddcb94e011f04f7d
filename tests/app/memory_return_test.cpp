#include "app/memory_return.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace chat_relay {
namespace {

// Each reading of the connection count, and whether a trim is due after it.
struct Reading {
  size_t connections;
  bool trim;
};

TEST(TrimRule, TrimsOnceACrowdHasHalvedAndThenFromTheNewLevel) {
  const std::vector<Reading> readings = {
      {0, false},     {5000, false},
      {19000, false}, {10000, false},  // fallen, but not yet to half the peak
      {9500, true},                    // half of 19,000: trimmed
      {9000, false},                   // counted from 9,500 now
      {4000, true},   {4000, false},   // nothing more has gone
      {500, true},                     // half of 4,000 and 3,500 gone
  };
  TrimRule rule;
  for (size_t i = 0; i < readings.size(); ++i) {
    EXPECT_EQ(rule.observe(readings[i].connections), readings[i].trim) << "reading " << i;
  }
}

TEST(TrimRule, SmallServersAreNeverTrimmed) {
  // A server whose count swings by less than the minimum never walks its
  // heaps, however often the count halves.
  TrimRule rule;
  for (int round = 0; round < 50; ++round) {
    EXPECT_FALSE(rule.observe(TrimRule::kMinConnectionsGone - 1));
    EXPECT_FALSE(rule.observe(0));
  }
}

TEST(TrimRule, EveryClientGoneAfterACrowdTrims) {
  TrimRule rule;
  EXPECT_FALSE(rule.observe(19000));
  EXPECT_TRUE(rule.observe(0));
  EXPECT_FALSE(rule.observe(0));
}

}  // namespace
}  // namespace chat_relay
