#include "relay/envelope.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "server/chars.hpp"
#include "server/console.hpp"
#include "server/metrics.hpp"

namespace chat_relay {
namespace {

// Objects and arrays nest at most this many levels, the top-level value
// counting as the first. Nesting is tracked on a fixed bit stack instead of
// the call stack, so a hostile text of any depth cannot exhaust the stack.
constexpr size_t kMaxNestingDepth = 10000;

constexpr std::string_view kDecodeFailedLine = "JSON FAILED TO EXTRACT (wrong json format)\n";
constexpr std::string_view kFailureMarker = "_";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

using Byte = unsigned char;

Byte byte_at(const char* p) {
  return static_cast<Byte>(*p);
}

bool is_ws(Byte c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(const char* p, const char* end) {
  return p != end && chars::is_digit(*p);
}

const char* skip_ws(const char* p, const char* end) {
  while (p != end && is_ws(byte_at(p))) ++p;
  return p;
}

// ---------------------------------------------------------------------------
// Scanning string contents

// Bytes that end a run of string contents that can be copied as they are:
// bit 1 for the quotation mark, the backslash and control bytes, bit 2 for
// bytes of 0x80 and more (which only decoding stops at).
constexpr std::array<Byte, 256> kRunEnd = [] {
  std::array<Byte, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// High bit of each byte of `x` that is below `n` (n <= 0x80). Only the lowest
// flagged byte is guaranteed exact (borrows may flag bytes above it), which
// is all the scan below uses.
constexpr uint64_t bytes_below(uint64_t x, Byte n) {
  return (x - kEveryByte * n) & ~x & kHighBits;
}

constexpr uint64_t bytes_equal(uint64_t x, Byte c) {
  return bytes_below(x ^ (kEveryByte * c), 1);
}

template <bool kStopAtNonAscii>
uint64_t word_hits(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  uint64_t hits = bytes_below(x, 0x20) | bytes_equal(x, '"') | bytes_equal(x, '\\');
  if constexpr (kStopAtNonAscii) hits |= x & kHighBits;
  return hits;
}

#if defined(__SSE2__)
template <bool kStopAtNonAscii>
unsigned block_hits(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits =
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if constexpr (kStopAtNonAscii) {
    // Signed comparison: below 0x20, or 0x80 and more.
    hits = _mm_or_si128(hits, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  } else {
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// First byte in [p, end) that is a quotation mark, a backslash, a control
// byte, or (when kStopAtNonAscii) a byte of 0x80 or more. Plain runs are the
// bulk of every message, so they are scanned 16 or 8 bytes per step. A tail
// shorter than a step is scanned by one more load that ends at `end` and
// overlaps bytes already known to be plain, so nothing past the text is read.
template <bool kStopAtNonAscii>
[[gnu::always_inline]] inline const char* find_run_end(const char* p, const char* end) {
  constexpr Byte kStops = kStopAtNonAscii ? 3 : 1;
  if constexpr (std::endian::native == std::endian::little) {
#if defined(__SSE2__)
    if (end - p >= 16) {
      for (;;) {
        if (unsigned hits = block_hits<kStopAtNonAscii>(p)) return p + std::countr_zero(hits);
        p += 16;
        if (end - p < 16) {
          if (p == end) return end;
          p = end - 16;
          const unsigned hits = block_hits<kStopAtNonAscii>(p);
          return hits != 0 ? p + std::countr_zero(hits) : end;
        }
      }
    }
#endif
    if (end - p >= 8) {
      if (uint64_t hits = word_hits<kStopAtNonAscii>(p)) return p + std::countr_zero(hits) / 8;
      p = end - 8;
      const uint64_t hits = word_hits<kStopAtNonAscii>(p);
      return hits != 0 ? p + std::countr_zero(hits) / 8 : end;
    }
  }
  while (p != end && (kRunEnd[byte_at(p)] & kStops) == 0) ++p;
  return p;
}

// Value of four hexadecimal digits at p, or -1.
int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = chars::hex_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// String sinks: what parse_string does with the decoded contents. Each takes
// plain ASCII runs, single ASCII characters from escapes, code points from
// u-escapes, replacement characters, and valid raw UTF-8 sequences.

// Strings that are only checked for syntax.
struct SkipSink {
  static constexpr bool kDecodes = false;
  void ascii(const char*, size_t) {}
  void ascii_char(char) {}
  void code_point(uint32_t) {}
  void replacement() {}
  void utf8(const char*, size_t) {}
};

// The value of a member whose key selects a field.
struct FieldSink {
  static constexpr bool kDecodes = true;
  std::string& out;

  void ascii(const char* p, size_t n) { out.append(p, n); }
  void ascii_char(char c) { out.push_back(c); }
  void replacement() { out.append(kReplacementChar); }
  void utf8(const char* p, size_t n) { out.append(p, n); }
  void code_point(uint32_t cp) {
    char buf[4];
    size_t n;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp), n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (cp >> 6));
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F)), n = 4;
    }
    out.append(buf, n);
  }
};

// A member key, folded character by character as far as selecting a field
// needs. Keys select fields byte for byte or, failing that, under Unicode
// simple case folding. Every character of the four keys is an ASCII letter
// or the underscore, so a key can only match if each of its characters folds
// to one of those. Besides the ASCII capitals, exactly two characters fold
// to an ASCII letter: U+017F LATIN SMALL LETTER LONG S (to s) and U+212A
// KELVIN SIGN (to k). No key holds a k, so the long s is the only one that
// matters; U+0130 has no simple folding and U+0131 folds to nothing. Every
// other character is recorded as kNoMatch. A byte-for-byte match is also a
// folded match, and the four keys stay distinct when folded, so comparing
// folded forms alone selects exactly the right field.
struct KeySink {
  static constexpr bool kDecodes = true;
  static constexpr size_t kLongestKey = 8;  // "msg_type", "message"
  static constexpr char kNoMatch = '\0';    // never part of a key

  char folded[kLongestKey];
  size_t length = 0;
  bool too_long = false;

  void push(char c) {
    if (length == kLongestKey) {
      too_long = true;
      return;
    }
    folded[length++] = c;
  }

  void ascii(const char* p, size_t n) {
    for (size_t i = 0; i < n && !too_long; ++i) push(chars::ascii_lower(p[i]));
  }
  void ascii_char(char c) { push(chars::ascii_lower(c)); }
  void replacement() { push(kNoMatch); }
  void utf8(const char* p, size_t n) {
    const bool long_s = n == 2 && byte_at(p) == 0xC5 && byte_at(p + 1) == 0xBF;
    push(long_s ? 's' : kNoMatch);
  }
  void code_point(uint32_t cp) {
    push(cp < 0x80 ? chars::ascii_lower(static_cast<char>(cp)) : cp == 0x17F ? 's' : kNoMatch);
  }

  std::string* field(JsonResponse& out) const {
    if (too_long) return nullptr;
    const std::string_view key(folded, length);
    if (key == "msg_type") return &out.MsgType;
    if (key == "message") return &out.Message;
    if (key == "from") return &out.From;
    if (key == "to") return &out.To;
    return nullptr;
  }
};

// One escape, p just after its backslash. Returns the position after it, or
// nullptr when it is not one of the JSON escapes.
template <class Sink>
const char* parse_escape(const char* p, const char* end, Sink& sink) {
  if (p == end) return nullptr;
  switch (*p) {
    case '"':
    case '\\':
    case '/':
      sink.ascii_char(*p);
      return p + 1;
    case 'b':
      sink.ascii_char('\b');
      return p + 1;
    case 'f':
      sink.ascii_char('\f');
      return p + 1;
    case 'n':
      sink.ascii_char('\n');
      return p + 1;
    case 'r':
      sink.ascii_char('\r');
      return p + 1;
    case 't':
      sink.ascii_char('\t');
      return p + 1;
    case 'u':
      break;
    default:
      return nullptr;
  }
  const int cp = hex4(p + 1, end);
  if (cp < 0) return nullptr;
  p += 5;
  if constexpr (Sink::kDecodes) {
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Only a u-escape of a low surrogate right after it completes the
      // pair; otherwise the high surrogate alone becomes U+FFFD and what
      // follows is decoded on its own (and checked there).
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const int low = hex4(p + 2, end);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          sink.code_point(0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                          (static_cast<uint32_t>(low) - 0xDC00));
          return p + 6;
        }
      }
      sink.replacement();
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      sink.replacement();
    } else {
      sink.code_point(static_cast<uint32_t>(cp));
    }
  }
  return p;
}

// A string, p just after its opening quotation mark. Returns the position
// after the closing one, or nullptr on a syntax error. Decoding sinks get
// valid UTF-8 only: each byte where no valid sequence starts becomes one
// U+FFFD and decoding goes on at the next byte.
template <class Sink>
const char* parse_string(const char* p, const char* end, Sink& sink) {
  for (;;) {
    const char* run_end = find_run_end<Sink::kDecodes>(p, end);
    if (run_end != p) sink.ascii(p, static_cast<size_t>(run_end - p));
    p = run_end;
    if (p == end) return nullptr;
    const Byte c = byte_at(p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      p = parse_escape(p + 1, end, sink);
      if (p == nullptr) return nullptr;
    } else if (c < 0x20) {
      return nullptr;
    } else {
      // Only decoding sinks stop at bytes of 0x80 and more.
      const size_t n = chars::utf8_sequence_length({p, static_cast<size_t>(end - p)});
      if (n == 0) {
        sink.replacement();
        ++p;
      } else {
        sink.utf8(p, n);
        p += n;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Other values, checked for syntax only

const char* parse_literal(const char* p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
    return nullptr;
  return p + word.size();
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
const char* parse_number(const char* p, const char* end) {
  if (p != end && *p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (is_digit(++p, end)) {
    }
  } else {
    return nullptr;
  }
  if (p != end && *p == '.') {
    if (!is_digit(++p, end)) return nullptr;
    while (is_digit(++p, end)) {
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!is_digit(p, end)) return nullptr;
    while (is_digit(++p, end)) {
    }
  }
  return p;
}

const char* parse_scalar(const char* p, const char* end) {
  SkipSink skip;
  switch (*p) {
    case '"':
      return parse_string(p + 1, end, skip);
    case 't':
      return parse_literal(p, end, "true");
    case 'f':
      return parse_literal(p, end, "false");
    case 'n':
      return parse_literal(p, end, "null");
    default:
      return parse_number(p, end);
  }
}

// An object key inside a skipped value and its colon, p at the key. Returns
// the position of the member's value, whitespace skipped.
const char* skip_key(const char* p, const char* end) {
  if (p == end || *p != '"') return nullptr;
  SkipSink skip;
  p = parse_string(p + 1, end, skip);
  if (p == nullptr) return nullptr;
  p = skip_ws(p, end);
  if (p == end || *p != ':') return nullptr;
  return skip_ws(p + 1, end);
}

// Checks the value at p of a member of the top-level object without keeping
// anything of it. Its containers start at the second level. Iterative: one
// bit per open level says object or array.
const char* skip_value(const char* p, const char* end) {
  if (p == end) return nullptr;
  if (*p != '{' && *p != '[') return parse_scalar(p, end);

  constexpr size_t kWordBits = 64;
  // Words are zeroed as the depth first reaches them, so a shallow value
  // does not pay for clearing the whole stack.
  uint64_t in_object[(kMaxNestingDepth + kWordBits - 1) / kWordBits];
  size_t words_ready = 0;
  size_t depth = 1;  // open levels, the top-level object included
  for (;;) {
    // p is at the start of a value, whitespace skipped.
    if (p == end) return nullptr;
    if (*p == '{' || *p == '[') {
      if (depth == kMaxNestingDepth) return nullptr;
      const bool object = *p == '{';
      if (depth / kWordBits == words_ready) in_object[words_ready++] = 0;
      const uint64_t bit = uint64_t{1} << (depth % kWordBits);
      uint64_t& word = in_object[depth / kWordBits];
      word = object ? (word | bit) : (word & ~bit);
      ++depth;
      p = skip_ws(p + 1, end);
      if (p == end) return nullptr;
      if (*p == (object ? '}' : ']')) {
        ++p;
        --depth;
      } else {
        if (object && (p = skip_key(p, end)) == nullptr) return nullptr;
        continue;
      }
    } else {
      p = parse_scalar(p, end);
      if (p == nullptr) return nullptr;
    }
    // A value is complete: close finished containers, or go on to the next
    // element of the innermost one.
    for (;;) {
      if (depth == 1) return p;
      p = skip_ws(p, end);
      if (p == end) return nullptr;
      const size_t top = depth - 1;
      const bool object = (in_object[top / kWordBits] >> (top % kWordBits)) & 1;
      if (*p == ',') {
        p = skip_ws(p + 1, end);
        if (object && (p = skip_key(p, end)) == nullptr) return nullptr;
        break;
      }
      if (*p != (object ? '}' : ']')) return nullptr;
      ++p;
      --depth;
    }
  }
}

// ---------------------------------------------------------------------------
// Building the outgoing envelope

constexpr std::string_view kOpenMsgType = "{\"msg_type\":\"";
constexpr std::string_view kOpenMessage = "\",\"message\":\"";
constexpr std::string_view kOpenFrom = "\",\"from\":\"";
constexpr std::string_view kOpenTo = "\",\"to\":\"";
constexpr std::string_view kClose = "\"}";
constexpr size_t kFixedSize =
    kOpenMsgType.size() + kOpenMessage.size() + kOpenFrom.size() + kOpenTo.size() + kClose.size();

// For each byte that must be escaped, the character after the backslash:
// one of the short escapes, or 'u' for \u00xx. 0 for bytes written as is.
constexpr std::array<char, 256> kEscapeOf = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

size_t escaped_size(std::string_view value) {
  size_t size = value.size();
  const char* p = value.data();
  const char* end = p + value.size();
  while ((p = find_run_end<false>(p, end)) != end) {
    size += kEscapeOf[byte_at(p)] == 'u' ? 5 : 1;
    ++p;
  }
  return size;
}

void append_escaped(std::string& out, std::string_view value) {
  constexpr auto& kHex = chars::kHexDigitsLower;
  const char* p = value.data();
  const char* end = p + value.size();
  for (;;) {
    const char* run_end = find_run_end<false>(p, end);
    out.append(p, static_cast<size_t>(run_end - p));
    if (run_end == end) return;
    const Byte c = byte_at(run_end);
    const char escape = kEscapeOf[c];
    if (escape == 'u') {
      const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(text, sizeof text);
    } else {
      const char text[] = {'\\', escape};
      out.append(text, sizeof text);
    }
    p = run_end + 1;
  }
}

}  // namespace

bool decode_envelope(std::string_view text, JsonResponse& out) {
  out.MsgType.clear();
  out.Message.clear();
  out.From.clear();
  out.To.clear();

  const char* p = skip_ws(text.data(), text.data() + text.size());
  const char* const end = text.data() + text.size();
  if (p == end) return false;
  if (*p == 'n') {
    p = parse_literal(p, end, "null");
    return p != nullptr && skip_ws(p, end) == end;
  }
  // Any other top-level value fails, well-formed or not.
  if (*p != '{') return false;

  p = skip_ws(p + 1, end);
  if (p != end && *p == '}') return skip_ws(p + 1, end) == end;
  for (;;) {
    if (p == end || *p != '"') return false;
    KeySink key;
    p = parse_string(p + 1, end, key);
    if (p == nullptr) return false;
    p = skip_ws(p, end);
    if (p == end || *p != ':') return false;
    p = skip_ws(p + 1, end);
    if (p == end) return false;

    if (std::string* field = key.field(out)) {
      if (*p == '"') {
        field->clear();
        FieldSink sink{*field};
        p = parse_string(p + 1, end, sink);
      } else if (*p == 'n') {
        p = parse_literal(p, end, "null");
      } else {
        return false;  // a number, true, false, an array or an object
      }
    } else {
      p = skip_value(p, end);
    }
    if (p == nullptr) return false;

    p = skip_ws(p, end);
    if (p == end) return false;
    if (*p == ',') {
      p = skip_ws(p + 1, end);
      continue;
    }
    if (*p != '}') return false;
    return skip_ws(p + 1, end) == end;
  }
}

void Json_response_maker(std::string_view text, JsonResponse& out) {
  if (decode_envelope(text, out)) return;
  console::write_out({kDecodeFailedLine});
  metrics::add(metrics::Slot::kEnvelopeDecodeFailures);
  out.MsgType.assign(kFailureMarker);
  out.Message.assign(kFailureMarker);
  out.From.assign(kFailureMarker);
  out.To.assign(kFailureMarker);
}

size_t outgoing_envelope_size(std::string_view msg_type, std::string_view message,
                              std::string_view from, std::string_view to) {
  return kFixedSize + escaped_size(msg_type) + escaped_size(message) + escaped_size(from) +
         escaped_size(to);
}

void append_outgoing_envelope(std::string& out, std::string_view msg_type, std::string_view message,
                              std::string_view from, std::string_view to) {
  // Exact unless something needs escaping; a caller that sized the buffer
  // with outgoing_envelope_size already has the room and this is a no-op.
  out.reserve(out.size() + kFixedSize + msg_type.size() + message.size() + from.size() + to.size());
  out.append(kOpenMsgType);
  append_escaped(out, msg_type);
  out.append(kOpenMessage);
  append_escaped(out, message);
  out.append(kOpenFrom);
  append_escaped(out, from);
  out.append(kOpenTo);
  append_escaped(out, to);
  out.append(kClose);
}

}  // namespace chat_relay
