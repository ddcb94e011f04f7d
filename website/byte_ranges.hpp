// The "Range" request header of a file reply: which bytes to send, or why
// the header cannot be honoured. Pure, no I/O.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chat_relay {

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;  // never 0
  uint64_t last() const { return first + length - 1; }
  bool operator==(const ByteRange&) const = default;
};

// The most ranges one header may ask for. Every range is a part of the
// reply with its own head of about a hundred bytes, and ranges may overlap
// or be a single byte: "0-0,0-0,..." turns a few kilobytes of request into a
// reply many times the file and a long stretch of CPU time. No real client
// needs more; past this the header is ignored and the file goes out once,
// whole, as a server may always do with "Range".
inline constexpr size_t kMaxRanges = 100;

struct RangeRequest {
  enum class Kind {
    kWholeFile,  // no usable header, an empty file, ranges that add up past the
                 // size, or more than kMaxRanges of them
    kRanges,     // `ranges`, in the order asked: 206
    kInvalid,    // 416 "invalid range"
    kNoOverlap,  // 416 "invalid range: failed to overlap", with "bytes */size"
  };
  Kind kind = Kind::kWholeFile;
  // One or two ranges are what clients ask for; more spill to the heap.
  boost::container::small_vector<ByteRange, 2> ranges;
};

// Decides a "Range" header value (empty = absent) for a file of `size`
// bytes. Numbers are plain decimal digits (no sign) below 2^63.
//
// A range that starts at or beyond the end of the file asks for nothing and is
// dropped; so is a suffix "-0", and any suffix on an empty file. A sum of
// range lengths larger than the file means the ranges are ignored. A header
// of more than kMaxRanges ranges counts as absent: the whole file, never a
// 416, however its ranges read; it is read no further than the range past
// the bound.
RangeRequest parse_byte_ranges(std::string_view header, uint64_t size);

}  // namespace chat_relay
