// Console output: the system's own lines on standard output, and the HTTP
// server's log lines on standard error.
#pragma once

#include <initializer_list>
#include <string_view>

namespace chat_relay::console {

// Writes the concatenation of `parts` to standard output with a single
// write(2), so lines of concurrent sessions never mix. Failures are ignored:
// a console that can no longer be written must not stop the relay.
void write_out(std::initializer_list<std::string_view> parts);

// Writes one log line to standard error: the local date and time
// ("2006/01/02 15:04:05 "), the parts, and a newline unless the text already
// ends with one. One write(2).
void log_error(std::initializer_list<std::string_view> parts);

// Redirects standard output lines to another descriptor (tests use a pipe).
// Returns the previous descriptor.
int set_out_fd(int fd);

}  // namespace chat_relay::console
