#include "app/options.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/chars.hpp"

namespace chat_relay {
namespace {

constexpr std::string_view kPortUsage = "Port number to run server : default - 8080";
constexpr std::string_view kWebsiteUsage =
    "Enable/Disable the html pages : default - true (website enabled)";

struct Range {
  uint32_t first, last;
};

// Code points above ASCII that are quoted as escapes because they do not
// print or would be invisible or misleading in an error line. This is an
// approximation of "not a graphic character" without a full Unicode
// database: C1 controls, every space separator other than U+0020 (U+00A0
// no-break space and friends), the line and paragraph separators, the
// format characters (U+00AD soft hyphen, bidi controls, zero-width
// characters, U+FEFF, tags), private use, noncharacters, and the large
// blocks that hold no assigned characters. Smaller unassigned gaps inside
// assigned blocks print as they are.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool is_printable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Noncharacters at the end of every plane.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kNonPrintable) {
    if (cp < r.first) return true;  // the table is sorted
    if (cp <= r.last) return false;
  }
  return true;
}

void append_hex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += chars::kHexDigitsLower[(value >> shift) & 0xF];
  }
}

// The letter of a C escape (\a \b \f \n \r \t \v) for `cp`, or 0.
char letter_escape(uint32_t cp) {
  constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "abfnrtv";
  const size_t i = cp < 0x80 ? kControls.find(static_cast<char>(cp)) : std::string_view::npos;
  return i == std::string_view::npos ? 0 : kLetters[i];
}

// The value in double quotes with backslash escapes, as error lines show a
// value the user typed: whatever bytes it holds, the line stays readable,
// unambiguous and valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t len = chars::decode_utf8(text, cp);
    if (len == 0) {
      out += "\\x";
      append_hex(out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (is_printable(cp)) {
      out.append(text.substr(0, len));
    } else if (const char letter = letter_escape(cp); letter != 0) {
      out += '\\';
      out += letter;
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    text.remove_prefix(len);
  }
  out += '"';
}

// The spellings a boolean option accepts, and nothing else.
bool parse_bool(std::string_view text, bool& value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return value = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return value = false, true;
  }
  return false;
}

OptionsResult fail(std::string line, std::string_view program) {
  OptionsResult result;
  result.kind = OptionsResult::Kind::kError;
  result.exit_status = 2;
  result.error_output = std::move(line);
  result.error_output += '\n';
  result.error_output += usage_text(program);
  return result;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string usage_text(std::string_view program) {
  // One entry per option in name order: a text option shows its type word
  // and its default quoted, a boolean option only its default.
  std::string text = "Usage of ";
  text.append(program);
  text += ":\n  -p string\n    \t";
  text.append(kPortUsage);
  text += " (default \"8080\")\n  -w\t";
  text.append(kWebsiteUsage);
  text += " (default true)\n";
  return text;
}

OptionsResult parse_options(std::span<const std::string_view> args, std::string_view program) {
  OptionsResult result;
  Options& options = result.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The first argument that is not an option ends the options; so does
    // "--", which is itself consumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg), program);
    }
    // The name cannot start with '=', so the first '=' splits name and value.
    std::string_view value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    if (name == "w") {
      bool website = true;
      if (has_value && !parse_bool(value, website)) {
        std::string line = "invalid boolean value ";
        append_quoted(line, value);
        line += " for -w: parse error";
        return fail(std::move(line), program);
      }
      options.website = website;
    } else if (name == "p") {
      if (!has_value) {
        // A text option takes the next argument whatever it looks like.
        if (i + 1 == args.size()) return fail("flag needs an argument: -p", program);
        value = args[++i];
      }
      options.port.assign(value);
    } else if (name == "h" || name == "help") {
      OptionsResult help;
      help.kind = OptionsResult::Kind::kHelp;
      help.error_output = usage_text(program);
      return help;
    } else {
      return fail("flag provided but not defined: -" + std::string(name), program);
    }
  }
  return result;
}

}  // namespace chat_relay
