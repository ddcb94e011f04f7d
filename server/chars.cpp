/*
 * Takes host[:port] text apart and decodes or checks UTF-8; both UTF-8 functions leave the verdict
 * on each sequence to utf8_sequence_length, so they accept the same bytes.
 */
#include "server/chars.hpp"

#include <cstring>

namespace chat_relay::chars {

std::optional<HostPort> split_host_port(std::string_view s) {
  HostPort parts;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    // An IPv6 address without brackets fails: "::1" splits at its first colon, leaving the port
    // ":1", which the digit check refuses.
    const size_t colon = s.find(':');
    parts.host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  // A non-empty rest starts with ':' on either path: "[::1]:80" leaves ":80", hence port "80".
  if (!rest.empty()) parts.port = rest.substr(1);
  for (char c : parts.port) {
    if (!is_digit(c)) return std::nullopt;
  }
  return parts;
}

size_t decode_utf8(std::string_view s, uint32_t& cp) {
  const size_t length = utf8_sequence_length(s);
  if (length == 0) return 0;
  // The payload bits of the lead byte, by sequence length.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t value = static_cast<unsigned char>(s[0]) & kLeadBits[length];
  for (size_t i = 1; i < length; ++i) {
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  cp = value;
  return length;
}

bool is_valid_utf8(std::string_view s) {
  const size_t size = s.size();
  size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= size) {
      uint64_t word;
      // Copied because s.data() + i may not be aligned for a uint64_t.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t length = utf8_sequence_length(std::string_view(s.data() + i, size - i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace chat_relay::chars
