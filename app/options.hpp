// The command-line options: -p (port text) and -w (website mode). The parser
// is a pure function over the argument list; main writes what it returns.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace chat_relay {

struct Options {
  std::string port = "8080";  // the -p text, unchanged
  bool website = true;        // -w
};

struct OptionsResult {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  Options options;
  // Everything to write to standard error: the usage text for help; the
  // error line, "\n" and the usage text for an error; empty otherwise.
  std::string error_output;
  int exit_status = 0;  // 0 for help, 2 for an error
};

// args: the arguments after the program name; program: argv[0] exactly as
// given.
OptionsResult parse_options(std::span<const std::string_view> args, std::string_view program);

std::string usage_text(std::string_view program);

// `text` in double quotes with backslash escapes, as error lines show a
// value the user typed (control bytes and invalid UTF-8 escaped).
std::string quoted(std::string_view text);

}  // namespace chat_relay
