/*
 * Holds a directory's names in compact form and writes them out as an HTML listing. The caller
 * adds the entries, sorts them, and then hands them to ListingDocument, which keeps a reference
 * and walks them by index, so they must outlive it. Each line comes from append_listing_line, both
 * when measuring and when writing.
 */
#include "website/listing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "server/chars.hpp"
#include "server/http_types.hpp"

namespace chat_relay {

bool is_path_safe_byte(unsigned char c) {
  if (chars::is_alnum(static_cast<char>(c))) return true;
  // "?", "#" and "%" have a meaning of their own in a URL, and a double quote would end the href
  // attribute, so they are not in this set and get escaped.
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_escaped_path(std::string& out, std::string_view path) {
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (is_path_safe_byte(c)) {
      out.push_back(ch);
    } else {
      chars::append_percent_escape(out, c);
    }
  }
}

bool ListingEntries::add(std::string_view name, bool is_directory) {
  if (name.size() > kMaxNameLength) return false;
  // A name never spans two blocks: with 65530 bytes used, a 10-byte name opens a new block and 6
  // bytes stay empty. kMaxNameLength is below kBlockSize, so a new block always has room.
  if (blocks_.empty() || name.size() > kBlockSize - last_block_used_) {
    if (blocks_.size() == kMaxBlocks) return false;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    last_block_used_ = 0;
  }
  const size_t position = (blocks_.size() - 1) * kBlockSize + last_block_used_;
  if (!name.empty()) std::memcpy(blocks_.back().get() + last_block_used_, name.data(), name.size());
  last_block_used_ += name.size();
  slots_.push_back(
      {static_cast<uint32_t>(position), static_cast<uint16_t>(name.size()), is_directory});
  return true;
}

// Reorders the slots alone; the name bytes stay in place in their blocks, so views handed out
// earlier remain valid.
void ListingEntries::sort() {
  // string_view compares as unsigned bytes.
  std::sort(slots_.begin(), slots_.end(),
            [this](const Slot& a, const Slot& b) { return name_of(a) < name_of(b); });
}

ListingEntry ListingEntries::operator[](size_t i) const {
  const Slot& slot = slots_[i];
  return {name_of(slot), slot.is_directory};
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
  if (entry.name.find(':') != std::string_view::npos) out.append("./");
  append_escaped_path(out, entry.name);
  if (entry.is_directory) out.push_back('/');
}

void append_listing_line(std::string& out, const ListingEntry& entry) {
  out.append("<a href=\"");
  append_link_target(out, entry);
  out.append("\">");
  append_shown_name(out, entry);
  out.append("</a>\n");
}

uint64_t ListingDocument::length() const {
  // Measured with the writer that produces the lines, so "Content-Length"
  // and the body cannot drift apart.
  uint64_t total = kListingHead.size() + kListingTail.size();
  std::string line;
  for (size_t i = 0; i < entries_.size(); ++i) {
    line.clear();
    append_listing_line(line, entries_[i]);
    total += line.size();
  }
  return total;
}

void ListingDocument::append_next(std::string& out, size_t want) {
  const size_t start = out.size();
  // At least one byte is wanted, so each call before the end makes progress, even with `want` at
  // 0.
  want = std::max<size_t>(want, 1);
  if (stage_ == Stage::kHead) {
    out.append(kListingHead);
    stage_ = Stage::kEntries;
  }
  // Counts only what this call added and stops between lines, so a piece can exceed `want` by part
  // of a line.
  while (stage_ == Stage::kEntries && out.size() - start < want) {
    if (next_ == entries_.size()) {
      out.append(kListingTail);
      stage_ = Stage::kDone;
    } else {
      append_listing_line(out, entries_[next_++]);
    }
  }
}

std::string listing_html(const ListingEntries& entries) {
  ListingDocument document(entries);
  std::string out;
  out.reserve(static_cast<size_t>(document.length()));
  while (!document.done()) document.append_next(out, SIZE_MAX);
  return out;
}

}  // namespace chat_relay
