// The extension table: file-name extension to "Content-Type" value. Built-in
// rows, completed once from the host's MIME database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace chat_relay {

class MimeTable {
 public:
  // Only the built-in rows.
  MimeTable();

  // Adds the rows of a shared-mime-info glob file: "weight:type:glob[:flags]"
  // lines (globs2) when `weighted`, else "type:glob" lines (globs). Only
  // globs of the form "*.ext" with no further wildcard count; an extension
  // keeps the first type seen (the file lists the heavier weights first), and
  // every built-in row keeps its type.
  void add_glob_file(std::string_view text, bool weighted);

  // Adds the rows of a mime.types file: "type ext1 ext2 ..." separated by
  // spaces or tabs, "#" starting a comment. The first type seen for an
  // extension wins, and every built-in row keeps its type.
  void add_mime_types_file(std::string_view text);

  // The type of `extension` (with its dot, ".css"): looked up exactly, then
  // in ASCII lower case.
  std::optional<std::string_view> lookup(std::string_view extension) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Adds one host row unless the extension already has a type.
  void add_host_row(std::string_view extension, std::string_view type);

  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> types_;
};

// The process's table: built-in rows completed from the first of
// /usr/share/mime/globs2, /usr/share/mime/globs and /etc/mime.types that can
// be read, at the first call (exactly once, also when first calls race), and
// fixed from then on.
const MimeTable& mime_table();

// The extension of a file name: from its last "." on, or "" if it has none.
std::string_view file_extension(std::string_view name);

}  // namespace chat_relay
