// Directory listings. The input is a list of entry names separated by NUL
// bytes (a file name holds none); a name ending in 0x01 is a directory.
// - Entries sort byte by byte, each keeping its kind.
// - The document handed out in pieces is the whole document, and its
//   announced length is its size.
// - In the document, no name can leave its attribute or its element: the
//   link target holds no quote, "<" or ">" and only path-safe bytes or
//   %XX escapes, and it decodes to the name (with "./" in front when the
//   name holds a ":"); the shown name holds no markup character except in
//   character references.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "website/listing.hpp"

namespace {

using chat_relay::ListingEntry;

bool is_hex_upper(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void check_link(const ListingEntry& e) {
  std::string link;
  chat_relay::append_link_target(link, e);
  const std::string full = std::string(e.name) + (e.is_directory ? "/" : "");
  if (e.name == "*" && !e.is_directory) {
    FUZZ_CHECK(link == "*");
    return;
  }
  for (size_t i = 0; i < link.size(); ++i) {
    const auto c = static_cast<unsigned char>(link[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < link.size() && is_hex_upper(link[i + 1]) && is_hex_upper(link[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(chat_relay::is_path_safe_byte(c));
      FUZZ_CHECK(c != '"' && c != '<' && c != '>' && c != '\'');
    }
  }
  std::string decoded;
  FUZZ_CHECK(fuzz::percent_decode(link, decoded));
  const bool dotted = e.name.find(':') != std::string_view::npos;
  FUZZ_CHECK(decoded == (dotted ? "./" + full : full));
}

void check_shown(const ListingEntry& e) {
  std::string shown;
  chat_relay::append_shown_name(shown, e);
  for (size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
    if (c == '&') {
      const size_t semi = shown.find(';', i);
      FUZZ_CHECK(semi != std::string::npos && semi - i <= 5);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  chat_relay::ListingEntries entries;
  std::vector<std::pair<std::string_view, bool>> added;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i < input.size() && input[i] != '\0') continue;
    std::string_view name = input.substr(start, i - start);
    start = i + 1;
    const bool directory = !name.empty() && name.back() == '\x01';
    if (directory) name.remove_suffix(1);
    if (name.empty()) continue;
    FUZZ_CHECK(entries.add(name, directory));
    added.emplace_back(name, directory);
  }

  entries.sort();
  std::sort(added.begin(), added.end());
  FUZZ_CHECK(entries.size() == added.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ListingEntry e = entries[i];
    // A repeated name (no directory has one, the input may) sorts its
    // copies in any order, so their kinds are not compared.
    FUZZ_CHECK(e.name == added[i].first);
    const bool repeated = (i > 0 && added[i - 1].first == e.name) ||
                          (i + 1 < added.size() && added[i + 1].first == e.name);
    if (!repeated) FUZZ_CHECK(e.is_directory == added[i].second);
    if (i > 0) FUZZ_CHECK(entries[i - 1].name <= e.name);
    check_link(e);
    check_shown(e);
  }
  const std::string html = chat_relay::listing_html(entries);
  FUZZ_CHECK(std::count(html.begin(), html.end(), '<') ==
             4 + 2 * static_cast<long>(entries.size()));

  chat_relay::ListingDocument document(entries);
  FUZZ_CHECK(document.length() == html.size());
  const size_t want = size > 0 ? data[0] : 0;
  std::string joined;
  size_t pieces = 0;
  while (!document.done()) {
    FUZZ_CHECK(++pieces <= entries.size() + 2);
    const size_t before = joined.size();
    document.append_next(joined, want);
    FUZZ_CHECK(joined.size() > before);
  }
  FUZZ_CHECK(joined == html);
  return 0;
}
