// "Range" header of file replies. Byte 0 picks the file size (small sizes,
// the edges of the offset range, or the next 8 bytes as a number); the rest
// is the header value.
// - Ranges handed out are never empty, lie inside the file (no overflow in
//   first + length) and add up to at most the file size, so the reply's
//   Content-Range and Content-Length are always right.
// - Results without ranges carry none; an empty file never gets the
//   "failed to overlap" reply; an empty header means the whole file and a
//   header without the "bytes=" unit is invalid.
// - At most kMaxRanges ranges come back, and a header of more non-blank
//   items than that means the whole file, whatever the items hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "website/byte_ranges.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view header(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t kSizes[] = {0, 1, 2, 10, 100, 1000, kMaxOffset - 1, kMaxOffset};
  uint64_t file_size = kSizes[data[0] & 7];
  if ((data[0] & 8) && header.size() >= 8) {
    std::memcpy(&file_size, header.data(), 8);
    file_size &= kMaxOffset;  // a file size is a non-negative off_t
    header.remove_prefix(8);
  }

  using Kind = chat_relay::RangeRequest::Kind;
  const chat_relay::RangeRequest r = chat_relay::parse_byte_ranges(header, file_size);
  if (header.empty()) FUZZ_CHECK(r.kind == Kind::kWholeFile);
  if (!header.empty() && header.substr(0, 6) != "bytes=") FUZZ_CHECK(r.kind == Kind::kInvalid);
  FUZZ_CHECK(r.ranges.size() <= chat_relay::kMaxRanges);
  if (header.substr(0, 6) == "bytes=") {
    // Items are what lies between commas; an item of blanks only is none.
    size_t items = 0;
    bool blank = true;
    for (char c : header.substr(6)) {
      if (c == ',') {
        items += blank ? 0 : 1;
        blank = true;
      } else if (c != ' ' && c != '\t') {
        blank = false;
      }
    }
    items += blank ? 0 : 1;
    if (items > chat_relay::kMaxRanges) FUZZ_CHECK(r.kind == Kind::kWholeFile);
  }
  if (r.kind != Kind::kRanges) {
    FUZZ_CHECK(r.ranges.empty());
    if (r.kind == Kind::kNoOverlap) FUZZ_CHECK(file_size > 0);
    return 0;
  }
  FUZZ_CHECK(!r.ranges.empty());
  uint64_t total = 0;
  for (const chat_relay::ByteRange& range : r.ranges) {
    FUZZ_CHECK(range.length >= 1);
    FUZZ_CHECK(range.first < file_size);
    FUZZ_CHECK(range.length <= file_size - range.first);
    FUZZ_CHECK(range.last() < file_size);
    FUZZ_CHECK(total <= file_size - range.length);
    total += range.length;
  }
  return 0;
}
