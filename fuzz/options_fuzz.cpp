// Command-line option parser. The input is split at NUL bytes: the first
// piece is the program name, the rest are the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using chat_relay::OptionsResult;

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the quoter writes lower-case hex only
}

// Relies on unquote to have refused surrogates and values above 0x10FFFF, as nothing here checks
// them. U+200B takes the three-byte branch and gives E2 80 8B.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Undoes the quoting of an error line's value, checking on the way that
// every escape is one the quoter may write for that character.
bool unquote(std::string_view q, std::string& out) {
  // The length test comes first because a lone quote is both front and back of its text, and the
  // size - 2 below would wrap.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the letter after the backslash. A backslash left as the last character escapes
    // nothing, so the text is refused.
    if (++i == q.size()) return false;
    size_t digits = 0;
    // One-letter escapes finish here, their continue going to the next round of the for loop. Only
    // x, u and U break out to the digit reading below.
    switch (q[i]) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return false;
    }
    const char kind = q[i];
    if (q.size() - i - 1 < digits) return false;
    uint32_t value = 0;
    for (size_t k = 0; k < digits; ++k) {
      const int h = hex_value(q[i + 1 + k]);
      if (h < 0) return false;
      // Eight digits fill 32 bits exactly, so the value cannot overflow.
      value = value * 16 + static_cast<uint32_t>(h);
    }
    // Leaves i on the last digit; the loop's own ++i moves past it.
    i += digits;
    if (kind == 'x') {
      // Controls without a letter escape, DEL, or a byte that is not UTF-8.
      const bool letter_control = value == '\a' || value == '\b' || value == '\f' ||
                                  value == '\n' || value == '\r' || value == '\t' || value == '\v';
      if (!((value < 0x20 && !letter_control) || value == 0x7F || value >= 0x80)) return false;
      out += static_cast<char>(value);
    } else {
      if (value < 0x80 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
      if ((kind == 'u') != (value <= 0xFFFF)) return false;
      append_utf8(out, value);
    }
  }
  return true;
}

bool is_bool_spelling(std::string_view v) {
  for (std::string_view s :
       {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"}) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // i runs one past the end so that the last piece is stored too. Empty input still gives one
  // empty piece, which keeps front() and size() - 1 below valid; two NUL bytes in a row give an
  // empty argument.
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      pieces.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string_view program = pieces.front();
  const std::span<const std::string_view> args(pieces.data() + 1, pieces.size() - 1);

  const OptionsResult r = chat_relay::parse_options(args, program);
  const std::string usage = chat_relay::usage_text(program);
  FUZZ_CHECK(starts_with(usage, "Usage of " + std::string(program) + ":\n"));

  switch (r.kind) {
    case OptionsResult::Kind::kRun:
      FUZZ_CHECK(r.exit_status == 0);
      FUZZ_CHECK(r.error_output.empty());
      break;
    case OptionsResult::Kind::kHelp:
      FUZZ_CHECK(r.exit_status == 0);
      FUZZ_CHECK(r.error_output == usage);
      break;
    case OptionsResult::Kind::kError: {
      FUZZ_CHECK(r.exit_status == 2);
      const std::string_view out = r.error_output;
      FUZZ_CHECK(out.size() > usage.size());
      // The usage text is matched from the end, since the program name in it may itself hold line
      // feeds and the first one need not end the error line.
      FUZZ_CHECK(out.substr(out.size() - usage.size()) == usage);
      const std::string_view line = out.substr(0, out.size() - usage.size() - 1);
      FUZZ_CHECK(out[line.size()] == '\n');
      FUZZ_CHECK(line == "flag needs an argument: -p" ||
                 starts_with(line, "flag provided but not defined: -") ||
                 starts_with(line, "bad flag syntax: -") ||
                 starts_with(line, "invalid boolean value \""));
      constexpr std::string_view kBoolPrefix = "invalid boolean value ";
      constexpr std::string_view kBoolSuffix = " for -w: parse error";
      if (starts_with(line, kBoolPrefix)) {
        // The 2 is for the quotes around an empty value. With 22 bytes of prefix and 20 of suffix
        // the shortest line has 44, so the two cannot overlap and the length taken below cannot
        // wrap.
        FUZZ_CHECK(line.size() >= kBoolPrefix.size() + kBoolSuffix.size() + 2);
        FUZZ_CHECK(line.substr(line.size() - kBoolSuffix.size()) == kBoolSuffix);
        const std::string_view quoted =
            line.substr(kBoolPrefix.size(), line.size() - kBoolPrefix.size() - kBoolSuffix.size());
        // Whatever the user typed, the quoted value is printable UTF-8 ...
        FUZZ_CHECK(fuzz::valid_utf8(quoted));
        for (char c : quoted) {
          // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
          // fail the test.
          FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20 && c != 0x7F);
        }
        // ... and gives back exactly the value of one of the -w arguments.
        std::string value;
        FUZZ_CHECK(unquote(quoted, value));
        // A value that spells a boolean must not be reported as an invalid one.
        FUZZ_CHECK(!is_bool_spelling(value));
        bool found = false;
        for (std::string_view a : args) {
          // Either dash form may have carried the value, and every argument is searched because
          // the error line does not tell which one failed.
          found = found || a == "-w=" + value || a == "--w=" + value;
        }
        FUZZ_CHECK(found);
      }
      break;
    }
  }
  return 0;
}
