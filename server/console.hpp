// Console output: the system's own lines on standard output, and the HTTP
// server's log lines on standard error.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace chat_relay::console {

// One piece of a line. Text that a client chose (a name, a recipient, a close
// reason, a remote failure text) is marked with escaped(): a client must not
// be able to start a line of its own, or send terminal control sequences to
// whoever watches the console.
struct Part {
  constexpr Part(std::string_view t) : text(t) {}
  constexpr Part(const char* t) : text(t) {}
  Part(const std::string& t) : text(t) {}
  std::string_view text;
  bool escape = false;
};

constexpr Part escaped(std::string_view text) {
  Part part(text);
  part.escape = true;
  return part;
}

// Appends `text` with its control bytes (below 0x20, and 0x7F) written as
// "\n", "\r", "\t" for those three and "\xHH" (lower-case hex) for the
// others. Every other byte, the backslash and non-ASCII bytes included, is
// copied as it is, so ordinary names print unchanged.
void append_escaped(std::string& out, std::string_view text);

// Writes the concatenation of `parts` to standard output as one whole line:
// lines of concurrent sessions never mix and each line goes out in one
// piece, whether standard output is a file, a pipe, a socket or a terminal,
// and however long the line is. Failures are ignored: a console that can no
// longer be written must not stop the relay.
void write_out(std::initializer_list<Part> parts);

// Keeps `lines`, whole lines each ending in a newline, in this thread's
// buffer for standard output instead of writing them now, so that the lines
// of many messages of one event-loop turn cost one write. They go out, in
// order, before any later line of this thread's (write_out and log_error
// write them first), and at the latest at flush_held(). Returns true when
// the caller must see to a flush_held() on this thread soon (at the end of
// its event loop's turn); until that runs, later calls return false.
bool hold_out(std::string_view lines);
// Asks for a flush_held() on this thread, as hold_out() does but holding
// nothing: until it runs, the lines this thread queues with queue_ordered()
// wait for it too, so that a turn's registrations go out in one write.
bool flush_at_turn_end();
// Writes what hold_out() kept on this thread, in one piece, and what it
// queued since it asked for the flush.
void flush_held();

// Lines whose order among themselves the caller's own lock fixes, such as
// the registry's, whose counts must run in the order of its changes.
// queue_ordered() is called within that lock and only copies the line (after
// any lines this thread holds); write_ordered(), called once the lock is
// released, writes what has been queued (unless this thread has a
// flush_held() due, which then does), in the order of queueing, several
// lines in one write when they come together. A thread's queued line goes
// out before any later line of that thread's (such a line is queued behind
// it while it is not yet written), and write_ordered() never
// leaves a line behind: when another thread is writing the queue, that one
// writes it.
void queue_ordered(std::initializer_list<Part> parts);
void write_ordered();

// Writes one log line to standard error, under the same rules: the local date
// and time ("2006/01/02 15:04:05 "), the parts, and a newline unless the text
// already ends with one.
void log_error(std::initializer_list<Part> parts);

// Redirects standard output lines to another descriptor (tests use a pipe).
// Returns the previous descriptor.
int set_out_fd(int fd);

}  // namespace chat_relay::console
