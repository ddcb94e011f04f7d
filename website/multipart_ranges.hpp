// The body layout of a multi-range reply ("multipart/byteranges"): one part
// per range, each opened by a delimiter line and its "Content-Range" and
// "Content-Type" fields, closed by the final delimiter.
//
//   --B CRLF Content-Range: bytes a-b/size CRLF Content-Type: T CRLF CRLF data
//   CRLF --B CRLF ... data                      (every further part)
//   CRLF --B-- CRLF                             (after the last part)
//
// The first delimiter needs no CRLF before it (an empty preamble); every later
// one has it, since a delimiter must begin a line and the data does not end
// with a line break of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "website/byte_ranges.hpp"

namespace chat_relay {

// 30 random bytes as lower-case hex.
inline constexpr size_t kBoundaryLength = 60;

struct Boundary {
  char data[kBoundaryLength];
  std::string_view view() const { return {data, kBoundaryLength}; }
};

// A fresh boundary from the system's random source; nullopt if it fails.
std::optional<Boundary> make_boundary();

// "bytes FIRST-LAST/SIZE", the value of "Content-Range" for `range`.
struct ContentRangeText {
  char data[80];
  size_t size = 0;
  std::string_view view() const { return {data, size}; }
};
ContentRangeText content_range(const ByteRange& range, uint64_t file_size);

// The bytes that come before the data of a part.
void append_part_head(std::string& out, std::string_view boundary, const ByteRange& range,
                      uint64_t file_size, std::string_view content_type, bool first);
// The bytes after the data of the last part.
void append_closing_delimiter(std::string& out, std::string_view boundary);

// The exact length of the whole body, data included.
uint64_t multipart_length(std::string_view boundary, std::span<const ByteRange> ranges,
                          uint64_t file_size, std::string_view content_type);

}  // namespace chat_relay
