#include "website/listing.hpp"

#include <algorithm>

#include "server/http_types.hpp"

namespace chat_relay {

bool is_path_safe_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_escaped_path(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (is_path_safe_byte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

void sort_listing(std::vector<ListingEntry>& entries) {
  // std::string compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
}

void append_shown_name(std::string& out, const ListingEntry& entry) {
  http::append_html_escaped(out, entry.name);
  if (entry.is_directory) out.push_back('/');
}

void append_link_target(std::string& out, const ListingEntry& entry) {
  if (entry.name == "*" && !entry.is_directory) {
    out.push_back('*');
    return;
  }
  // Only the name itself can hold a ":"; the "/" of a directory comes after.
  if (entry.name.find(':') != std::string::npos) out.append("./");
  append_escaped_path(out, entry.name);
  if (entry.is_directory) out.push_back('/');
}

std::string listing_html(std::span<const ListingEntry> entries) {
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const ListingEntry& entry : entries) {
    out.append("<a href=\"");
    append_link_target(out, entry);
    out.append("\">");
    append_shown_name(out, entry);
    out.append("</a>\n");
  }
  out.append("</pre>\n");
  return out;
}

}  // namespace chat_relay
