#include "website/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chat_relay {
namespace {

using Kind = RangeRequest::Kind;

struct Case {
  std::string header;
  uint64_t size;
  Kind kind;
  std::vector<ByteRange> ranges;  // {first, length}
};

void check(const Case& c) {
  RangeRequest r = parse_byte_ranges(c.header, c.size);
  EXPECT_EQ(r.kind, c.kind) << "'" << c.header << "' size " << c.size;
  std::vector<ByteRange> got(r.ranges.begin(), r.ranges.end());
  EXPECT_EQ(got, c.ranges) << "'" << c.header << "' size " << c.size;
}

TEST(ByteRangesParse, SatisfiableRanges) {
  const Case cases[] = {
      {"bytes=0-4", 10, Kind::kRanges, {{0, 5}}},
      {"bytes=-3", 10, Kind::kRanges, {{7, 3}}},
      {"bytes=4-", 10, Kind::kRanges, {{4, 6}}},
      {"bytes=9-9", 10, Kind::kRanges, {{9, 1}}},
      {"bytes=5-100", 10, Kind::kRanges, {{5, 5}}},  // end lowered to the last byte
      {"bytes=-100", 10, Kind::kRanges, {{0, 10}}},  // suffix longer than the file
      {"bytes=0-1,3-4", 10, Kind::kRanges, {{0, 2}, {3, 2}}},
      {"bytes=3-4,0-1", 10, Kind::kRanges, {{3, 2}, {0, 2}}},          // order kept
      {"bytes= 0-1 , ,\t3-4 ,", 10, Kind::kRanges, {{0, 2}, {3, 2}}},  // blanks, empty items
      {"bytes=0 - 1", 10, Kind::kRanges, {{0, 2}}},
      {"bytes=0-1,20-30", 10, Kind::kRanges, {{0, 2}}},        // the unsatisfiable one is dropped
      {"bytes=0-4,5-9", 10, Kind::kRanges, {{0, 5}, {5, 5}}},  // exactly the size
  };
  for (const Case& c : cases) check(c);
}

TEST(ByteRangesParse, WholeFileCases) {
  const Case cases[] = {
      {"", 10, Kind::kWholeFile, {}},
      {"bytes=", 10, Kind::kWholeFile, {}},
      {"bytes=,, ,", 10, Kind::kWholeFile, {}},
      {"bytes=0-5,5-9", 10, Kind::kWholeFile, {}},  // 11 bytes asked of 10
      {"bytes=0-,0-", 10, Kind::kWholeFile, {}},
      {"bytes=100-", 0, Kind::kWholeFile, {}},  // empty file: no 416
      {"bytes=0-0", 0, Kind::kWholeFile, {}},
      {"bytes=-5", 0, Kind::kWholeFile, {}},  // no zero-length range of nothing
  };
  for (const Case& c : cases) check(c);
}

TEST(ByteRangesParse, EveryUnsatisfiableAndMalformedCase) {
  const Case cases[] = {
      // Nothing overlaps a non-empty file.
      {"bytes=100-", 10, Kind::kNoOverlap, {}},
      {"bytes=10-", 10, Kind::kNoOverlap, {}},
      {"bytes=10-20,30-", 10, Kind::kNoOverlap, {}},
      {"bytes=-0", 10, Kind::kNoOverlap, {}},  // the last 0 bytes are no bytes
      // Malformed.
      {"items=0-4", 10, Kind::kInvalid, {}},
      {"Bytes=0-4", 10, Kind::kInvalid, {}},
      {"bytes 0-4", 10, Kind::kInvalid, {}},
      {"bytes=5", 10, Kind::kInvalid, {}},
      {"bytes=0-1,5", 10, Kind::kInvalid, {}},
      {"bytes=-", 10, Kind::kInvalid, {}},
      {"bytes=--3", 10, Kind::kInvalid, {}},
      {"bytes=-3-", 10, Kind::kInvalid, {}},
      {"bytes=4-3", 10, Kind::kInvalid, {}},
      {"bytes=a-3", 10, Kind::kInvalid, {}},
      {"bytes=0-b", 10, Kind::kInvalid, {}},
      {"bytes=+1-2", 10, Kind::kInvalid, {}},
      {"bytes=1-+2", 10, Kind::kInvalid, {}},
      {"bytes=0x1-2", 10, Kind::kInvalid, {}},
      {"bytes=1 2-3", 10, Kind::kInvalid, {}},
      {"bytes=9223372036854775808-", 10, Kind::kInvalid, {}},  // 2^63
      {"bytes=0-99999999999999999999", 10, Kind::kInvalid, {}},
      {"bytes=100-5", 10, Kind::kInvalid, {}},  // malformed wins over "beyond the end"
      {"bytes=20-30,x", 10, Kind::kInvalid, {}},
      {"bytes=5-4", 0, Kind::kInvalid, {}},
  };
  for (const Case& c : cases) check(c);
}

TEST(ByteRangesParse, LargestOffsetsDoNotOverflow) {
  const uint64_t big = 9223372036854775807ull;  // 2^63 - 1
  check({"bytes=9223372036854775806-", big, Kind::kRanges, {{big - 1, 1}}});
  check({"bytes=0-9223372036854775807", big, Kind::kRanges, {{0, big}}});
  check({"bytes=-9223372036854775807", big, Kind::kRanges, {{0, big}}});
  // Many ranges that each fit but together exceed the size.
  std::string header = "bytes=0-";
  for (int i = 0; i < 40; ++i) header += ",0-";
  check({header, big, Kind::kWholeFile, {}});
}

}  // namespace
}  // namespace chat_relay
