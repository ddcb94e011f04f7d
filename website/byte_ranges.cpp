#include "website/byte_ranges.hpp"

#include <limits>

namespace chat_relay {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Non-empty run of decimal digits that fits a signed 64-bit offset, which is
// what file offsets are.
bool parse_offset(std::string_view s, uint64_t& value) {
  if (s.empty()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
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
  uint64_t total = 0;  // saturates above `size`: only "more than size" matters
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view range_spec = trim(rest.substr(0, comma));
    if (!range_spec.empty()) {
      size_t dash = range_spec.find('-');
      if (dash == std::string_view::npos) {
        result.kind = RangeRequest::Kind::kInvalid;
        result.ranges.clear();
        return result;
      }
      std::string_view start_text = trim(range_spec.substr(0, dash));
      std::string_view end_text = trim(range_spec.substr(dash + 1));
      ByteRange range;
      bool valid = true;
      if (start_text.empty()) {
        uint64_t suffix = 0;
        valid = parse_offset(end_text, suffix);
        if (suffix > size) suffix = size;
        range.first = size - suffix;
        range.length = suffix;
      } else {
        uint64_t first = 0;
        valid = parse_offset(start_text, first);
        range.first = first;
        if (valid && !end_text.empty()) {
          uint64_t last = 0;
          valid = parse_offset(end_text, last) && last >= first;
          if (valid && first < size) range.length = (last >= size ? size - 1 : last) - first + 1;
        } else if (valid && first < size) {
          range.length = size - first;
        }
      }
      if (!valid) {
        result.kind = RangeRequest::Kind::kInvalid;
        result.ranges.clear();
        return result;
      }
      // A range that would start at or past the end (also "-0", and every
      // suffix of an empty file) has no bytes to send: it is dropped rather
      // than answered with an impossible "Content-Range".
      if (range.length == 0) {
        dropped = true;
      } else {
        result.ranges.push_back(range);
        total = total > size ? total : total + range.length;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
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
