// ASCII and text helpers shared by the parsers of every layer: character
// classes, hex digits and percent escapes, case folding, optional
// whitespace, host[:port], decimal numbers and UTF-8. Everything works on
// bytes and ignores the locale, so a header name or a key compares the same
// on every machine. The tiny ones are inline: the envelope decoder and the
// HTTP head parser call them once per byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chat_relay::chars {

// --- Character classes -------------------------------------------------------

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool is_alpha(char c) {
  return is_upper(c) || is_lower(c);
}
constexpr bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}

namespace detail {
constexpr std::array<bool, 256> byte_set(std::string_view extra) {
  std::array<bool, 256> set{};
  for (int c = 0; c < 256; ++c) set[c] = is_alnum(static_cast<char>(c));
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}
// RFC 9110 tchar: the bytes of methods, field names and list tokens.
inline constexpr std::array<bool, 256> kTchar = byte_set("!#$%&'*+-.^_`|~");
// RFC 3986 unreserved and sub-delims.
inline constexpr std::array<bool, 256> kRegName = byte_set("-._~!$&'()*+,;=");
}  // namespace detail

constexpr bool is_tchar(char c) {
  return detail::kTchar[static_cast<unsigned char>(c)];
}

// A token: one or more tchar.
constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// The bytes a URI's reg-name holds besides percent escapes (unreserved and
// sub-delims); the other URI parts add a few of their own.
constexpr bool is_reg_name_char(char c) {
  return detail::kRegName[static_cast<unsigned char>(c)];
}

// --- Hex digits and percent escapes -----------------------------------------

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The value of a hex digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) {
  return hex_value(c) >= 0;
}

// The byte that the escape "%XY" at s[at] (a '%') stands for, or -1 when the
// two hex digits are not both there.
constexpr int percent_escape_value(std::string_view s, size_t at) {
  if (s.size() - at < 3) return -1;
  const int high = hex_value(s[at + 1]);
  const int low = hex_value(s[at + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

// Appends "%XY" with upper-case digits, the form URI normalisation prefers.
inline void append_percent_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexDigitsUpper[c >> 4]);
  out.push_back(kHexDigitsUpper[c & 0xF]);
}

// Whether `s` holds only reg-name bytes, the bytes in `extra` and
// well-formed percent escapes.
constexpr bool is_uri_chars(std::string_view s, std::string_view extra = {}) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (percent_escape_value(s, i) < 0) return false;
      i += 2;
    } else if (!is_reg_name_char(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// --- Case ---------------------------------------------------------------------

constexpr char ascii_lower(char c) {
  return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal but for the case of ASCII letters, as header names and protocol
// tokens compare. Other bytes compare exactly: "@" is not "`".
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// --- Whitespace ---------------------------------------------------------------

// HTTP's optional whitespace: space and horizontal tab, never CR or LF.
constexpr bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

template <typename IsBlank>
constexpr std::string_view trim_if(std::string_view s, IsBlank is_blank) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view trim_ows(std::string_view s) {
  return trim_if(s, is_ows);
}

constexpr std::string_view trim_ows_left(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  return s;
}

// --- Numbers and authorities --------------------------------------------------

// A non-empty run of decimal digits whose value is at most `max`, into
// `value`; false (and `value` untouched) for anything else, a sign or a
// blank included.
constexpr bool parse_decimal(std::string_view s, uint64_t max, uint64_t& value) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (max - digit) / 10) return false;
    n = n * 10 + digit;
  }
  value = n;
  return true;
}

// An IPv4 address's dotted-decimal text ("192.0.2.1"), as inet_ntop writes
// it, into `out`, which has room for 15 bytes; the length written. Made here
// because the C library's own formats with its printf machinery, once for
// every connection.
constexpr size_t write_ipv4(const unsigned char (&octets)[4], char* out) {
  size_t length = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out[length++] = '.';
    const unsigned value = octets[i];
    if (value >= 100) out[length++] = static_cast<char>('0' + value / 100);
    if (value >= 10) out[length++] = static_cast<char>('0' + value / 10 % 10);
    out[length++] = static_cast<char>('0' + value % 10);
  }
  return length;
}

// The text inet_ntop gives an IPv6 address that carries an IPv4 one
// ("::ffff:192.0.2.1", as a dual-stack listener sees IPv4 clients) into
// `out`, which has room for 22 bytes; 0 for any other address.
constexpr size_t write_ipv4_mapped(const unsigned char (&address)[16], char* out) {
  for (size_t i = 0; i < 10; ++i) {
    if (address[i] != 0) return 0;
  }
  if (address[10] != 0xff || address[11] != 0xff) return 0;
  constexpr std::string_view kPrefix = "::ffff:";
  for (size_t i = 0; i < kPrefix.size(); ++i) out[i] = kPrefix[i];
  const unsigned char octets[4] = {address[12], address[13], address[14], address[15]};
  return kPrefix.size() + write_ipv4(octets, out + kPrefix.size());
}

// Standard padded Base64 of `bytes` into `out`, which has room for
// 4 * ceil(size / 3) bytes; the length written.
constexpr size_t write_base64(std::string_view bytes, char* out) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t length = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out[length++] = kAlphabet[group >> 18];
    out[length++] = kAlphabet[(group >> 12) & 63];
    out[length++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out[length++] = left > 2 ? kAlphabet[group & 63] : '=';
  }
  return length;
}

// host [":" port] taken apart. The host keeps the brackets of an IP literal.
struct HostPort {
  std::string_view host;
  std::string_view port;  // empty when absent, or when the text ends in ':'
};

// Splits an authority's host[:port] (no user information). nullopt when an
// IP literal has no ']', something other than ':' follows the ']', or the
// port holds anything but digits. The host's bytes are left to the caller:
// what a host may hold differs between a Host header and an Origin.
std::optional<HostPort> split_host_port(std::string_view s);

// --- UTF-8 --------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at the start of `s` (not
// empty): 1 for ASCII, 2 to 4 above it, and 0 when none starts there: a
// continuation byte, a lead byte that is never valid (C0, C1, F5-FF), a
// truncated sequence, an overlong form, an encoded surrogate or a value past
// U+10FFFF. The second-byte ranges are those of the well-formed UTF-8 table,
// which excludes all of those at once.
constexpr size_t utf8_sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto continues = [s](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;
  if (b0 <= 0xDF) return continues(1) ? 2 : 0;
  if (b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return continues(1, lo, hi) && continues(2) ? 3 : 0;
  }
  if (b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return continues(1, lo, hi) && continues(2) && continues(3) ? 4 : 0;
  }
  return 0;
}

// Decodes the sequence at the start of `s` (not empty) into `cp`. Returns
// its length, or 0 (and `cp` untouched) as utf8_sequence_length does.
size_t decode_utf8(std::string_view s, uint32_t& cp);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace chat_relay::chars
