/*
 * Produces the text around the data of a multipart byte-range reply: a random boundary, the head
 * before each part, the closing delimiter, and the total length. The bytes of the ranges
 * themselves are not written here. The length is right only if the body is then written with the
 * same boundary, ranges and content type.
 */
#include "website/multipart_ranges.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <charconv>

#include "server/chars.hpp"

namespace chat_relay {
namespace {

constexpr size_t kBoundaryRandomBytes = kBoundaryLength / 2;

char* put_number(char* p, char* end, uint64_t n) {
  return std::to_chars(p, end, n).ptr;
}

bool system_random(unsigned char* out, size_t length) {
  size_t have = 0;
  while (have < length) {
    // getrandom may deliver fewer bytes than asked, so the loop asks for the rest.
    ssize_t n = ::getrandom(out + have, length - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<Boundary> make_boundary() {
  unsigned char random[kBoundaryRandomBytes];
  // The kernel is asked only when OpenSSL fails; there is no boundary when both do.
  if (RAND_bytes(random, sizeof random) != 1 && !system_random(random, sizeof random)) {
    return std::nullopt;
  }
  constexpr auto& kHex = chars::kHexDigitsLower;
  Boundary boundary;
  for (size_t i = 0; i < kBoundaryRandomBytes; ++i) {
    boundary.data[2 * i] = kHex[random[i] >> 4];
    boundary.data[2 * i + 1] = kHex[random[i] & 0xF];
  }
  return boundary;
}

ContentRangeText content_range(const ByteRange& range, uint64_t file_size) {
  ContentRangeText text;
  char* p = text.data;
  char* end = text.data + sizeof text.data;
  for (char c : std::string_view("bytes ")) *p++ = c;
  p = put_number(p, end, range.first);
  *p++ = '-';
  // "Content-Range" names the last byte itself, not the one past it: bytes 0 through 499 of a
  // 1234-byte file give "bytes 0-499/1234".
  p = put_number(p, end, range.last());
  *p++ = '/';
  p = put_number(p, end, file_size);
  text.size = static_cast<size_t>(p - text.data);
  return text;
}

void append_part_head(std::string& out, std::string_view boundary, const ByteRange& range,
                      uint64_t file_size, std::string_view content_type, bool first) {
  // The line break before a delimiter ends the data of the preceding part, so the first part has
  // none.
  if (!first) out.append("\r\n");
  out.append("--");
  out.append(boundary);
  out.append("\r\nContent-Range: ");
  out.append(content_range(range, file_size).view());
  out.append("\r\nContent-Type: ");
  out.append(content_type);
  out.append("\r\n\r\n");
}

void append_closing_delimiter(std::string& out, std::string_view boundary) {
  out.append("\r\n--");
  out.append(boundary);
  out.append("--\r\n");
}

uint64_t multipart_length(std::string_view boundary, std::span<const ByteRange> ranges,
                          uint64_t file_size, std::string_view content_type) {
  // Counted with the same writers that produce the body, so the two cannot
  // drift apart.
  std::string scratch;
  uint64_t total = 0;
  bool first = true;
  for (const ByteRange& range : ranges) {
    scratch.clear();
    append_part_head(scratch, boundary, range, file_size, content_type, first);
    total += scratch.size() + range.length;
    first = false;
  }
  scratch.clear();
  append_closing_delimiter(scratch, boundary);
  return total + scratch.size();
}

}  // namespace chat_relay
