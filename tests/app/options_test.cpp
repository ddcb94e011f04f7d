/*
 * Runs command lines through parse_options and compares the outcome with fixed expectations: run
 * with a port and a website switch, print help, or fail with an error line. Expected help and
 * error output is built from usage_text, whose own wording is pinned by the first test, so a
 * change to the usage text should fail there alone. The later tests go deeper into the -w flag,
 * first the spellings it takes and then how a rejected value is quoted.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace chat_relay {
namespace {

using Kind = OptionsResult::Kind;
using namespace std::string_literals;

// Both the parser and the expected usage text get this name, so the two outputs can be compared
// whole.
constexpr std::string_view kProgram = "./chat-relay";

// The views point into args, which may be a temporary that is gone once the caller's statement
// ends. Callers read error_output after that, so the result has to own its text.
OptionsResult parse(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return parse_options(views, kProgram);
}

// The brackets keep empty arguments visible in a failure trace: {"-p", ""} becomes "[-p][]".
std::string args_text(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += "[" + a + "]";
  return text;
}

TEST(OptionsParse, UsageTextIsExact) {
  EXPECT_EQ(
      usage_text("./chat-relay"),
      "Usage of ./chat-relay:\n"
      "  -p string\n"
      "    \tPort number to run server : default - 8080 (default \"8080\")\n"
      "  -w\tEnable/Disable the html pages : default - true (website enabled) (default true)\n");
  // The program name is shown exactly as given, whatever it holds.
  EXPECT_EQ(usage_text("").substr(0, 11), "Usage of :\n");
  EXPECT_EQ(usage_text("/tmp/a b/x\"y").substr(0, 23), "Usage of /tmp/a b/x\"y:\n");
}

// The port and website fields are compared for kRun alone; in the help and error rows they are
// fillers.
struct Case {
  std::vector<std::string> args;
  Kind kind;
  std::string port;
  bool website;
  std::string error_line;  // for kError: the line before the usage text
};

TEST(OptionsParse, CommandLines) {
  // The first help flag or error decides the result: "--help=no" before "-x" is still help, while
  // "-x=" before "-h" is an error. Messages about a known or undefined flag name it with one dash
  // even if two were typed, so "--x=1" reports "-x"; the syntax errors show the argument as typed.
  const Case cases[] = {
      {{}, Kind::kRun, "8080", true, ""},
      {{"-p", "9000", "-w=false"}, Kind::kRun, "9000", false, ""},
      {{"--p=9000", "--w=0"}, Kind::kRun, "9000", false, ""},
      {{"-w=F", "-p", "9000"}, Kind::kRun, "9000", false, ""},
      {{"--p", "9000"}, Kind::kRun, "9000", true, ""},
      // -w never takes the next argument, so "false" ends parsing.
      {{"-w", "false", "-p", "9000"}, Kind::kRun, "8080", true, ""},
      {{"-p", "9000", "extra", "-w=false"}, Kind::kRun, "9000", true, ""},
      // -p takes the next argument whatever it looks like.
      {{"-p", "-w"}, Kind::kRun, "-w", true, ""},
      {{"-p", "--"}, Kind::kRun, "--", true, ""},
      {{"-p", ""}, Kind::kRun, "", true, ""},
      {{"-p="}, Kind::kRun, "", true, ""},
      {{"-p=a=b"}, Kind::kRun, "a=b", true, ""},
      {{"-p", "0"}, Kind::kRun, "0", true, ""},
      // The last value wins; a bare -w means true.
      {{"-p", "1", "-p=2", "-w=0", "-w"}, Kind::kRun, "2", true, ""},
      {{"-w", "-w=f"}, Kind::kRun, "8080", false, ""},
      // Parsing stops at an empty argument, a single dash, or "--" (consumed).
      {{"", "-x"}, Kind::kRun, "8080", true, ""},
      {{"-", "-x"}, Kind::kRun, "8080", true, ""},
      {{"-w=0", "--", "-x"}, Kind::kRun, "8080", false, ""},
      {{"plain", "-x"}, Kind::kRun, "8080", true, ""},

      {{"-h"}, Kind::kHelp, "", true, ""},
      {{"-help"}, Kind::kHelp, "", true, ""},
      {{"--help"}, Kind::kHelp, "", true, ""},
      {{"-h=1"}, Kind::kHelp, "", true, ""},
      {{"--help=no", "-x"}, Kind::kHelp, "", true, ""},
      {{"-p", "1", "-h"}, Kind::kHelp, "", true, ""},

      {{"-p"}, Kind::kError, "", true, "flag needs an argument: -p"},
      {{"-w=0", "--p"}, Kind::kError, "", true, "flag needs an argument: -p"},
      {{"-x"}, Kind::kError, "", true, "flag provided but not defined: -x"},
      {{"--x=1"}, Kind::kError, "", true, "flag provided but not defined: -x"},
      {{"-x=", "-h"}, Kind::kError, "", true, "flag provided but not defined: -x"},
      {{"-P", "1"}, Kind::kError, "", true, "flag provided but not defined: -P"},
      {{"-port=1"}, Kind::kError, "", true, "flag provided but not defined: -port"},
      {{"-H"}, Kind::kError, "", true, "flag provided but not defined: -H"},
      {{"-w=yes"}, Kind::kError, "", true, "invalid boolean value \"yes\" for -w: parse error"},
      {{"-w="}, Kind::kError, "", true, "invalid boolean value \"\" for -w: parse error"},
      {{"--w=a=b"}, Kind::kError, "", true, "invalid boolean value \"a=b\" for -w: parse error"},
      {{"---p"}, Kind::kError, "", true, "bad flag syntax: ---p"},
      {{"-=1"}, Kind::kError, "", true, "bad flag syntax: -=1"},
      {{"--="}, Kind::kError, "", true, "bad flag syntax: --="},
      {{"-p", "1", "--=x", "-h"}, Kind::kError, "", true, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(args_text(c.args));
    const OptionsResult r = parse(c.args);
    EXPECT_EQ(r.kind, c.kind);
    switch (c.kind) {
      case Kind::kRun:
        EXPECT_EQ(r.options.port, c.port);
        EXPECT_EQ(r.options.website, c.website);
        EXPECT_EQ(r.error_output, "");
        EXPECT_EQ(r.exit_status, 0);
        break;
      // Help comes out through error_output like a failure, but with status 0 instead of 2.
      case Kind::kHelp:
        EXPECT_EQ(r.error_output, usage_text(kProgram));
        EXPECT_EQ(r.exit_status, 0);
        break;
      case Kind::kError:
        EXPECT_EQ(r.error_output, c.error_line + "\n" + usage_text(kProgram));
        EXPECT_EQ(r.exit_status, 2);
        break;
    }
  }
}

TEST(OptionsParse, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The website is on by default, so -w=0 goes first; without it, a spelling that was accepted
    // but ignored would pass unnoticed.
    const OptionsResult r = parse({"-w=0", "-w="s + t});
    EXPECT_EQ(r.kind, Kind::kRun) << t;
    EXPECT_TRUE(r.options.website) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    const OptionsResult r = parse({"-w="s + f});
    EXPECT_EQ(r.kind, Kind::kRun) << f;
    EXPECT_FALSE(r.options.website) << f;
  }
  // Near misses: mixed case outside the listed forms, spaces that are not trimmed, and numbers
  // other than a lone 0 or 1.
  for (const char* bad : {"tRUE", "yes", "on", "2", " 1", "1 ", "00"}) {
    EXPECT_EQ(parse({"-w="s + bad}).kind, Kind::kError) << bad;
  }
}

// The rejected -w value is shown quoted, so that any bytes the user typed
// give a readable, unambiguous, valid UTF-8 line.
TEST(OptionsParse, QuotesRejectedBooleanValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"s + '\0', R"("\x01\x1f\x7f\x00")"},
      {"h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80\""},
      // Not UTF-8: stray, truncated, overlong, surrogate, above U+10FFFF.
      {"\xFF", R"("\xff")"},
      {"\xE4\xB8"
       "a",
       R"("\xe4\xb8a")"},
      {"x\xF0\x9F\x98", R"("x\xf0\x9f\x98")"},
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Valid but not printable.
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& [value, quoted] : cases) {
    const OptionsResult r = parse({"-w=" + value});
    EXPECT_EQ(r.error_output,
              "invalid boolean value " + quoted + " for -w: parse error\n" + usage_text(kProgram))
        << quoted;
  }
}

}  // namespace
}  // namespace chat_relay
