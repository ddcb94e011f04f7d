// The HTML directory listing: entry order, shown names and link targets,
// and the document written out a piece at a time. Pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace chat_relay {

struct ListingEntry {
  std::string_view name;
  // A real directory; a symbolic link counts as none, wherever it points.
  bool is_directory = false;
};

// The entries of one directory. The listing is sorted, so every name has to
// be held until the reply is out; they are packed one after another into
// blocks, a name's bytes plus 8 each, rather than a string object apiece.
// Blocks of a fixed size grow without copying and leave no outgrown buffers
// behind, which a doubling buffer would (for 4 MB of names, up to 4 MB more
// on the way).
class ListingEntries {
 public:
  // File systems allow 255 bytes; this is what a slot can record.
  static constexpr size_t kMaxNameLength = 65535;

  // False, and nothing added, for a name longer than kMaxNameLength or
  // when the names would pass 4 GiB.
  bool add(std::string_view name, bool is_directory);
  // By name, ascending, byte by byte.
  void sort();
  // Gives back what growing the entry table left unused, before the entries
  // are held for as long as a slow client takes to read the listing.
  void shrink_to_fit() { slots_.shrink_to_fit(); }

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  ListingEntry operator[](size_t i) const;

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kMaxBlocks = (uint64_t{1} << 32) / kBlockSize;
  struct Slot {
    uint32_t position;  // block index * kBlockSize + offset in the block
    uint16_t length;
    bool is_directory;
  };
  std::string_view name_of(const Slot& slot) const {
    return {blocks_[slot.position / kBlockSize].get() + slot.position % kBlockSize, slot.length};
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t last_block_used_ = 0;
  std::vector<Slot> slots_;
};

// The document around the entry lines.
inline constexpr std::string_view kListingHead =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";
inline constexpr std::string_view kListingTail = "</pre>\n";

// The listing document of `entries`, in their order, handed out in pieces of
// whole lines so that a large listing is never held whole. The entries must
// stay unchanged while it is in use.
class ListingDocument {
 public:
  explicit ListingDocument(const ListingEntries& entries) : entries_(entries) {}

  // The exact byte count of the whole document.
  uint64_t length() const;
  // Appends the next lines to `out` until at least `want` bytes were
  // appended or the document is complete.
  void append_next(std::string& out, size_t want);
  bool done() const { return stage_ == Stage::kDone; }

 private:
  enum class Stage { kHead, kEntries, kDone };
  const ListingEntries& entries_;
  Stage stage_ = Stage::kHead;
  size_t next_ = 0;
};

// The whole document at once.
std::string listing_html(const ListingEntries& entries);

// The line of one entry: "<a href="LINK">SHOWN</a>" and a newline.
void append_listing_line(std::string& out, const ListingEntry& entry);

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
