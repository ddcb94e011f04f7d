#include "website/byte_ranges.hpp"

#include <limits>

#include "server/chars.hpp"

namespace chat_relay {
namespace {

// Non-empty run of decimal digits that fits a signed 64-bit offset, which is
// what file offsets are.
bool parse_offset(std::string_view s, uint64_t& value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return chars::parse_decimal(s, kMax, value);
}

// One non-empty range item. False when it is malformed; a range that asks for
// no bytes of this file comes back with length 0.
bool parse_range_spec(std::string_view range_spec, uint64_t size, ByteRange& range) {
  size_t dash = range_spec.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view start_text = chars::trim_ows(range_spec.substr(0, dash));
  std::string_view end_text = chars::trim_ows(range_spec.substr(dash + 1));
  if (start_text.empty()) {
    uint64_t suffix = 0;
    if (!parse_offset(end_text, suffix)) return false;
    if (suffix > size) suffix = size;
    range.first = size - suffix;
    range.length = suffix;
    return true;
  }
  uint64_t first = 0;
  if (!parse_offset(start_text, first)) return false;
  range.first = first;
  range.length = 0;
  if (!end_text.empty()) {
    uint64_t last = 0;
    if (!parse_offset(end_text, last) || last < first) return false;
    if (first < size) range.length = (last >= size ? size - 1 : last) - first + 1;
  } else if (first < size) {
    range.length = size - first;
  }
  return true;
}

}  // namespace

RangeRequest parse_byte_ranges(std::string_view header, uint64_t size) {
  RangeRequest result;
  if (header.empty()) return result;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    result.kind = RangeRequest::Kind::kInvalid;
    return result;
  }
  std::string_view rest = header.substr(kUnit.size());
  bool dropped = false;
  // A malformed item gives 416 only once the header is known to stay within
  // kMaxRanges; past the bound the header counts as absent, whatever it holds.
  bool malformed = false;
  size_t asked = 0;
  uint64_t total = 0;  // saturates above `size`: only "more than size" matters
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view range_spec = chars::trim_ows(rest.substr(0, comma));
    if (!range_spec.empty()) {
      // Counted before the item is looked at: a header of a million ranges
      // is read no further than its range past the bound.
      if (++asked > kMaxRanges) return RangeRequest{};
      ByteRange range;
      if (malformed) {
        // Past a malformed item only the count matters.
      } else if (!parse_range_spec(range_spec, size, range)) {
        malformed = true;
        result.ranges.clear();
      } else if (range.length == 0) {
        // A range that would start at or past the end (also "-0", and every
        // suffix of an empty file) has no bytes to send: it is dropped rather
        // than answered with an impossible "Content-Range".
        dropped = true;
      } else {
        result.ranges.push_back(range);
        total = total > size ? total : total + range.length;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (malformed) {
    result.kind = RangeRequest::Kind::kInvalid;
    return result;
  }
  if (result.ranges.empty()) {
    // Clients that add a Range to every request get an empty file whole.
    result.kind =
        dropped && size > 0 ? RangeRequest::Kind::kNoOverlap : RangeRequest::Kind::kWholeFile;
    return result;
  }
  if (total > size) {
    // More bytes than the file holds: a broken or hostile client; send the
    // file once instead.
    result.ranges.clear();
    return result;
  }
  result.kind = RangeRequest::Kind::kRanges;
  return result;
}

}  // namespace chat_relay
