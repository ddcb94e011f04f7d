// The HTML directory listing: entry order, shown names and link targets.
// Pure, no I/O.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chat_relay {

struct ListingEntry {
  std::string name;
  // A real directory; a symbolic link counts as none, wherever it points.
  bool is_directory = false;
};

// Sorts by name, ascending, byte by byte.
void sort_listing(std::vector<ListingEntry>& entries);

// The whole listing document for `entries` in the order given.
std::string listing_html(std::span<const ListingEntry> entries);

// The name as shown: "/" appended for a directory, and & < > " ' written as
// character references.
void append_shown_name(std::string& out, const ListingEntry& entry);

// The href value: the name (with "/" for a directory) percent-encoded as a
// URL path, with "./" in front when its first segment holds a ":" (it would
// read as a scheme otherwise). "*" stays "*".
void append_link_target(std::string& out, const ListingEntry& entry);

// Percent-encodes `path` as a URL path: every byte but ASCII letters, digits
// and - _ . ~ $ & + , / : ; = @ becomes "%XX" (upper-case hex).
void append_escaped_path(std::string& out, std::string_view path);

// True for the bytes append_escaped_path leaves as they are.
bool is_path_safe_byte(unsigned char c);

}  // namespace chat_relay
