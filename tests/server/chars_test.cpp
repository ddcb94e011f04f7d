/*
 * Pins down the byte-level text helpers: character classes, trimming, percent escapes, host and
 * port splitting, decimal parsing, address and base64 writing, and UTF-8 decoding. The tests share
 * no state; each runs a local table of inputs with expected results, chosen mostly at the edges of
 * ranges. Where a system or crypto library produces the same text, its output serves as the
 * reference for a wider sweep. Functions that fill an output argument are also checked to leave it
 * alone on failure.
 */
#include "server/chars.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace chat_relay::chars {
namespace {

TEST(Chars, ClassesOfTheBytesAtTheEdgesOfEachRange) {
  struct Case {
    char c;
    bool tchar;
    bool reg_name;
    // The digit's value, or -1 for a byte that is not a hex digit; is_hex_digit has to agree with
    // its sign.
    int hex;
  };
  // Neighbours such as '/' and ':' around the digits, or '@' and '[' around the capitals, catch a
  // range that is off by one. '\xC1' is 'A' with the top bit set: it would pass as a letter if
  // that bit were dropped, and is a negative index where char is signed.
  const Case cases[] = {
      {'0', true, true, 0},       {'9', true, true, 9},       {'/', false, false, -1},
      {':', false, false, -1},    {'@', false, false, -1},    {'A', true, true, 10},
      {'F', true, true, 15},      {'G', true, true, -1},      {'Z', true, true, -1},
      {'[', false, false, -1},    {'`', true, false, -1},     {'a', true, true, 10},
      {'f', true, true, 15},      {'g', true, true, -1},      {'z', true, true, -1},
      {'{', false, false, -1},    {'~', true, true, -1},      {'!', true, true, -1},
      {'"', false, false, -1},    {'(', false, true, -1},     {')', false, true, -1},
      {',', false, true, -1},     {';', false, true, -1},     {'=', false, true, -1},
      {'^', true, false, -1},     {'|', true, false, -1},     {'%', true, false, -1},
      {'#', true, false, -1},     {' ', false, false, -1},    {'\t', false, false, -1},
      {'\0', false, false, -1},   {'\x7F', false, false, -1}, {'\x80', false, false, -1},
      {'\xC1', false, false, -1}, {'\xFF', false, false, -1},
  };
  for (const Case& c : cases) {
    // The cast through unsigned char makes the trace print 0x80 as 128 on platforms where char is
    // signed, and gives control bytes a readable number.
    SCOPED_TRACE(testing::Message()
                 << "byte " << static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(is_tchar(c.c), c.tchar);
    EXPECT_EQ(is_reg_name_char(c.c), c.reg_name);
    EXPECT_EQ(hex_value(c.c), c.hex);
    EXPECT_EQ(is_hex_digit(c.c), c.hex >= 0);
  }
  EXPECT_TRUE(is_token("GET"));
  EXPECT_TRUE(is_token("keep-alive"));
  // An empty string has no byte outside the class, so a bare loop over the bytes would accept it;
  // a token needs at least one.
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token("a b"));
  EXPECT_FALSE(is_token("a\xC3\xA9"));
}

TEST(Chars, IequalsFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Setting or clearing bit 0x20 folds letters but also joins unrelated bytes: '1' is 0x31 and
  // "\x11" is 0x11, so a comparison that just masks the bit would call them equal.
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"Z", "z", true},
      {"Host", "Hos", false},
      // Pairs 0x20 apart that are not a letter and its capital.
      {"@", "`", false},
      {"[", "{", false},
      {"_", "\x7F", false},
      {"\xC3", "\xE3", false},
      {"1", "\x11", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " | " << c.b;
    // The swapped order catches a comparison that folds one side only.
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " | " << c.a;
  }
  EXPECT_EQ(ascii_lower('A'), 'a');
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_upper('z'), 'Z');
  EXPECT_EQ(ascii_upper('{'), '{');
  // '\xFA' is 'z' (0x7A) with the top bit set, so it must come back unchanged, as must '@' just
  // below 'A' and '{' just above 'z'.
  EXPECT_EQ(ascii_upper('\xFA'), '\xFA');
}

TEST(Chars, TrimRemovesSpacesAndTabsOnly) {
  struct Case {
    // What trim_ows (both ends) and trim_ows_left (the front only) leave of the input.
    std::string_view in, both, left;
  };
  const Case cases[] = {
      {" \t a b \t ", "a b", "a b \t "},
      {"", "", ""},
      {" \t ", "", ""},
      {"x", "x", "x"},
      // CR, LF and other control bytes are not optional whitespace.
      {"\r\n x \r\n", "\r\n x \r\n", "\r\n x \r\n"},
      {"\vx\f", "\vx\f", "\vx\f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_ows(c.in), c.both) << c.in;
    EXPECT_EQ(trim_ows_left(c.in), c.left) << c.in;
  }
  EXPECT_EQ(trim_if("--x-", [](char c) { return c == '-'; }), "x");
}

TEST(Chars, PercentEscapes) {
  struct Case {
    std::string_view s;
    // Offset of the '%' within s. Two more bytes must follow it: "ab%2" has length 4, so at 2 the
    // second digit would lie at index 4, past the end.
    size_t at;
    int value;
  };
  // "%00" yields 0, so callers must test for -1 and not for zero. "%+1" and "% 1" are refused
  // although number parsers in the strtol style accept a sign or a blank.
  const Case cases[] = {
      {"%41", 0, 0x41},   {"%7e", 0, 0x7E}, {"%fF", 0, 0xFF}, {"%00", 0, 0},
      {"a%2Fb", 1, 0x2F}, {"%", 0, -1},     {"%4", 0, -1},    {"ab%2", 2, -1},
      {"%g0", 0, -1},     {"%0g", 0, -1},   {"%+1", 0, -1},   {"% 1", 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_escape_value(c.s, c.at), c.value) << c.s;

  std::string out;
  // Escapes are appended to what out already holds, with two upper-case digits each: 0x0A becomes
  // "%0A", leading zero included.
  for (unsigned char c : {0x00, 0x0A, 0x20, 0x7F, 0xAB, 0xFF}) append_percent_escape(out, c);
  EXPECT_EQ(out, "%00%0A%20%7F%AB%FF");

  struct UriCase {
    std::string_view s, extra;
    bool ok;
  };
  // The extra string widens the allowed set for one call: "user:pw" passes only with ":" in it. A
  // '%' is not an ordinary member of the set; it passes only as the start of a complete escape.
  const UriCase uri_cases[] = {
      {"", "", true},          {"example.com", "", true}, {"a-b_c~d!$&'()*+,;=", "", true},
      {"a%20b", "", true},     {"a%2", "", false},        {"a%", "", false},
      {"a%zz", "", false},     {"user:pw", "", false},    {"user:pw", ":", true},
      {"a/b?c", ":@/", false}, {"a/b?c", ":@/?", true},   {"a b", ":@/?", false},
      {"[::1]", ":", false},   {"\xC3\xA9", "", false},
  };
  for (const UriCase& c : uri_cases) EXPECT_EQ(is_uri_chars(c.s, c.extra), c.ok) << c.s;
}

TEST(Chars, SplitHostPort) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  };
  // A missing port and an empty one both come back as "", and brackets stay part of the host.
  // Colons inside the brackets do not separate. "a:1:2" fails either way it is cut: the first
  // colon leaves the port "1:2", the last leaves a host with a bare colon.
  const Case cases[] = {
      {"example.com", true, "example.com", ""},
      {"example.com:8080", true, "example.com", "8080"},
      {"example.com:", true, "example.com", ""},
      {":80", true, "", "80"},
      {"", true, "", ""},
      {"[::1]", true, "[::1]", ""},
      {"[::1]:443", true, "[::1]", "443"},
      {"[::1]:", true, "[::1]", ""},
      {"[]", true, "[]", ""},
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a:b", false, "", ""},
      {"a:1:2", false, "", ""},
      {"a:-1", false, "", ""},
      {"a: 1", false, "", ""},
      // Brackets only open an IP literal at the start; elsewhere they are
      // host bytes for the caller to judge.
      {"a]:1", true, "a]", "1"},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> parts = split_host_port(c.in);
    // ASSERT rather than EXPECT, since the lines below read through parts; a mismatch ends the
    // test here.
    ASSERT_EQ(parts.has_value(), c.ok) << c.in;
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.host) << c.in;
    EXPECT_EQ(parts->port, c.port) << c.in;
  }
}

TEST(Chars, ParseDecimal) {
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view in;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  // Each limit appears with its successor. In 64 bits 18446744073709551616 wraps to 0 and
  // 99999999999999999999 to 7766279631452241919, both within range, so overflow has to be noticed
  // while the digits are added and not from the final value. Leading zeros are fine; signs and
  // blanks are not.
  const Case cases[] = {
      {"0", kMaxU64, true, 0},
      {"007", kMaxU64, true, 7},
      {"18446744073709551615", kMaxU64, true, kMaxU64},
      {"18446744073709551616", kMaxU64, false, 0},
      {"99999999999999999999", kMaxU64, false, 0},
      {"9223372036854775807", kMaxI64, true, kMaxI64},
      {"9223372036854775808", kMaxI64, false, 0},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, 0},
      {"", kMaxU64, false, 0},
      {"+1", kMaxU64, false, 0},
      {"-1", kMaxU64, false, 0},
      {" 1", kMaxU64, false, 0},
      {"1 ", kMaxU64, false, 0},
      {"1a", kMaxU64, false, 0},
  };
  for (const Case& c : cases) {
    // A marker that no row expects as its value, so a write on failure shows.
    uint64_t value = 12345;
    EXPECT_EQ(parse_decimal(c.in, c.max, value), c.ok) << c.in;
    EXPECT_EQ(value, c.ok ? c.value : 12345) << c.in;  // untouched on failure
  }
}

// Every value in every position, against the C library's text.
TEST(Chars, WriteIpv4AsInetNtop) {
  for (size_t position = 0; position < 4; ++position) {
    for (unsigned value = 0; value < 256; ++value) {
      // Each octet in turn takes all 256 values while the other three keep this base, which makes
      // 1024 addresses with one-, two- and three-digit numbers in every place.
      unsigned char octets[4] = {192, 0, 2, 1};
      octets[position] = static_cast<unsigned char>(value);
      char expected[INET_ADDRSTRLEN];
      ASSERT_NE(::inet_ntop(AF_INET, octets, expected, sizeof expected), nullptr);
      char out[16];
      size_t length = write_ipv4(octets, out);
      ASSERT_EQ(std::string_view(out, length), expected) << position << " " << value;
    }
  }
  const unsigned char widest[4] = {255, 255, 255, 255};
  // Exactly the 15 characters of the widest address, with no room for a terminating zero;
  // write_ipv4 must return the length and write nothing after the text.
  char out[15];
  EXPECT_EQ(std::string_view(out, write_ipv4(widest, out)), "255.255.255.255");
}

TEST(Chars, WriteIpv4MappedAsInetNtopOrNothing) {
  struct Case {
    std::string_view text;  // as inet_pton reads it
    bool mapped;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:255.255.255.255", true},
      {"::ffff:10.200.3.45", true},
      {"::1", false},
      {"::", false},
      {"::127.0.0.1", false},
      {"::fffe:127.0.0.1", false},
      {"1::ffff:127.0.0.1", false},
      {"64:ff9b::127.0.0.1", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    unsigned char address[16];
    // inet_pton needs a zero-terminated string, which a view does not promise, hence the copy; it
    // lives until the call has returned.
    ASSERT_EQ(::inet_pton(AF_INET6, std::string(c.text).c_str(), address), 1) << c.text;
    // "::ffff:" takes 7 characters and the widest IPv4 address 15, 22 together, again without a
    // terminating zero.
    char out[22];
    size_t length = write_ipv4_mapped(address, out);
    if (!c.mapped) {
      EXPECT_EQ(length, 0u) << c.text;
      continue;
    }
    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(::inet_ntop(AF_INET6, address, expected, sizeof expected), nullptr);
    EXPECT_EQ(std::string_view(out, length), expected) << c.text;
  }
}

TEST(Chars, WriteBase64) {
  struct Case {
    std::string_view in, out;
  };
  // The rows cover the three possible remainders, which end in "==", "=" or nothing. The row
  // starting with a zero byte gives its length explicitly, as the view would otherwise stop there
  // and be empty.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\xfe\x7f\x80", 5), "AP/+f4A="},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    char out[16];
    EXPECT_EQ(std::string_view(out, write_base64(c.in, out)), c.out) << c.out;
  }
  // Every length up to a few groups past a digest's, against the crypto
  // library's encoder.
  for (size_t size = 0; size <= 40; ++size) {
    std::string bytes(size, '\0');
    // The factor 37 is odd, so the bytes within one input all differ, and the term in size makes
    // inputs of different lengths start differently.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 37 + size * 11 + 200);
    // The largest input, 40 bytes, makes 14 groups or 56 characters. EVP_EncodeBlock also writes a
    // terminating zero, which its returned length leaves out.
    unsigned char expected[64];
    int expected_length = EVP_EncodeBlock(
        expected, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(size));
    char out[64];
    EXPECT_EQ(std::string_view(out, write_base64(bytes, out)),
              std::string_view(reinterpret_cast<const char*>(expected),
                               static_cast<size_t>(expected_length)))
        << size;
  }
}

TEST(Utf8, SequenceLengthAndCodePoint) {
  struct Case {
    std::string_view bytes;
    size_t length;
    uint32_t cp;
  };
  // Valid rows sit at the first and last code point of each length. For "\xC3\xA9" the payload
  // bits are 3 and 0x29, and (3 << 6) | 0x29 is 0xE9. Overlong rows lie just below a length's
  // first value: "\xE0\x9F\xBF" would decode to 0x7FF, which fits in two bytes. Length 0 stands
  // for invalid.
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xC3\xA9z", 2, 0xE9},  // only the sequence at the start counts
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},  // lone continuation
      {"\xBF", 0, 0},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong 3-byte
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong 4-byte
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},  // truncated
      {"\xE2\x82", 0, 0},
      {"\xF0\x90\x80", 0, 0},
      {"\xC3z", 0, 0},  // bad continuation
      {"\xE2\x28\xA1", 0, 0},
      {"\xF0\x90\x28\x80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.length);
    // 0xDEAD falls in the surrogate range, so no valid sequence can decode to it and any write
    // shows.
    uint32_t cp = 0xDEAD;
    EXPECT_EQ(decode_utf8(c.bytes, cp), c.length);
    EXPECT_EQ(cp, c.length != 0 ? c.cp : 0xDEAD);  // untouched when invalid
  }
}

TEST(Utf8, StrictValidation) {
  // Here the whole string must be valid, unlike in the test above, where bytes after the first
  // sequence are ignored. With "abcdefg" in front, the lead byte is the eighth and its
  // continuation the ninth, so a check that takes eight bytes at a time must carry the sequence
  // over.
  const std::string_view valid[] = {
      "",
      "plain ascii",
      "h\xC3\xA9llo",
      "\xE2\x82\xAC",
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "long ascii run then \xC3\xA9",
      "abcdefg\xC3\xA9",  // a sequence across the end of the first word
  };
  const std::string_view invalid[] = {
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong 3-byte
      "\xF0\x8F\xBF\xBF",  // overlong 4-byte
      "\xED\xA0\x80",      // surrogate
      "\xED\xBF\xBF",      // surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF",
      "\x80",              // lone continuation
      "\xE2\x82",          // truncated
      "abcdefgh\xE2\x82",  // truncated after a word-sized ASCII run
      "abcdefg\xE2\x82",   // truncated, starting inside the first word
      "\xE2\x28\xA1",      // bad continuation
  };
  for (std::string_view s : valid) EXPECT_TRUE(is_valid_utf8(s)) << s;
  for (std::string_view s : invalid) EXPECT_FALSE(is_valid_utf8(s)) << s;
}

}  // namespace
}  // namespace chat_relay::chars
