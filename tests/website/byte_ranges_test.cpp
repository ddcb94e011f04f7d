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
  // Long headers are named by their start and length.
  const std::string name = c.header.size() <= 60 ? c.header
                                                 : c.header.substr(0, 40) + "... (" +
                                                       std::to_string(c.header.size()) + " bytes)";
  EXPECT_EQ(r.kind, c.kind) << "'" << name << "' size " << c.size;
  std::vector<ByteRange> got(r.ranges.begin(), r.ranges.end());
  EXPECT_EQ(got, c.ranges) << "'" << name << "' size " << c.size;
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

// `count` copies of `item`, comma-separated, after `prefix`.
std::string repeated(std::string_view item, size_t count, std::string_view prefix = "bytes=") {
  std::string header(prefix);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) header += ',';
    header += item;
  }
  return header;
}

TEST(ByteRangesParse, MoreRangesThanTheBoundCountAsNoHeader) {
  constexpr uint64_t kSize = 2 * 1024 * 1024;
  const std::vector<ByteRange> bound_of_zeros(kMaxRanges, ByteRange{0, 1});
  const Case cases[] = {
      // Overlapping single bytes: multipart up to the bound, the file once past it.
      {repeated("0-0", kMaxRanges), kSize, Kind::kRanges, bound_of_zeros},
      {repeated("0-0", kMaxRanges + 1), kSize, Kind::kWholeFile, {}},
      {repeated("0-0", 260000), kSize, Kind::kWholeFile, {}},
      // Empty items ask for nothing and are not counted.
      {repeated("0-0", kMaxRanges) + ", ,,", kSize, Kind::kRanges, bound_of_zeros},
      // Past the bound nothing else is judged: no 416 of either kind.
      {repeated("x", kMaxRanges + 1), kSize, Kind::kWholeFile, {}},
      {repeated("0-0", kMaxRanges) + ",9-1", kSize, Kind::kWholeFile, {}},
      {repeated("5000000-", kMaxRanges + 1), kSize, Kind::kWholeFile, {}},
      // Up to the bound they still are.
      {repeated("0-0", kMaxRanges - 1) + ",x", kSize, Kind::kInvalid, {}},
      {"bytes=x," + repeated("0-0", kMaxRanges - 1, ""), kSize, Kind::kInvalid, {}},
      {repeated("5000000-", kMaxRanges), kSize, Kind::kNoOverlap, {}},
      // A unit other than bytes is no set of byte ranges at all.
      {repeated("0-0", kMaxRanges + 1, "items="), kSize, Kind::kInvalid, {}},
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
