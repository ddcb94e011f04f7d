#include "website/mime_types.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "server/chars.hpp"

namespace chat_relay {
namespace {

// A host database larger than this is not a MIME database we want to read
// into memory (the real ones are well under 1 MiB).
constexpr size_t kMaxDatabaseBytes = 8 * 1024 * 1024;
// No real extension is longer; longer ones are looked up only as given.
constexpr size_t kMaxExtensionLength = 64;

constexpr std::pair<std::string_view, std::string_view> kBuiltinRows[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Host types become header values: accept only "type/subtype" made of
// token characters, so no line of a host file can put anything else there.
bool is_media_type(std::string_view s) {
  size_t slash = s.find('/');
  return slash != std::string_view::npos && chars::is_token(s.substr(0, slash)) &&
         chars::is_token(s.substr(slash + 1));
}

// An extension as it follows the dot: printable, no white space, no path
// separator.
bool is_extension(std::string_view s) {
  if (s.empty() || s.size() > kMaxExtensionLength) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/') return false;
  }
  return true;
}

// Blanks and the CR of a file written with CRLF line ends.
std::string_view trim(std::string_view s) {
  return chars::trim_if(s, [](char c) { return chars::is_ows(c) || c == '\r'; });
}

// Calls `line` for every line of `text`, without its line ending.
template <typename F>
void for_each_line(std::string_view text, F&& line) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    line(trim(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string_view next_field(std::string_view& rest, char separator) {
  size_t end = rest.find(separator);
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return field;
}

bool read_small_file(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (out.size() + static_cast<size_t>(n) > kMaxDatabaseBytes) {
      ok = false;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The first host database that can be read completes the table; the
// shared-mime-info files come first because they are the more complete.
MimeTable load_host_table() {
  MimeTable table;
  std::string text;
  if (read_small_file("/usr/share/mime/globs2", text)) {
    table.add_glob_file(text, true);
    return table;
  }
  text.clear();
  if (read_small_file("/usr/share/mime/globs", text)) {
    table.add_glob_file(text, false);
    return table;
  }
  text.clear();
  if (read_small_file("/etc/mime.types", text)) table.add_mime_types_file(text);
  return table;
}

}  // namespace

MimeTable::MimeTable() {
  for (auto [extension, type] : kBuiltinRows) types_.emplace(extension, type);
}

void MimeTable::add_host_row(std::string_view extension, std::string_view type) {
  if (!is_extension(extension) || !is_media_type(type)) return;
  std::string key;
  key.reserve(extension.size() + 1);
  key.push_back('.');
  key.append(extension);
  if (types_.find(key) != types_.end()) return;
  std::string value(type);
  // Text without a declared charset is served as UTF-8, like the built-in
  // text rows.
  if (type.starts_with("text/")) value.append("; charset=utf-8");
  types_.emplace(std::move(key), std::move(value));
}

void MimeTable::add_glob_file(std::string_view text, bool weighted) {
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    std::string_view rest = line;
    if (weighted) {
      std::string_view weight = next_field(rest, ':');
      if (weight.empty() || weight.find_first_not_of("0123456789") != std::string_view::npos) {
        return;
      }
    }
    std::string_view type = next_field(rest, ':');
    std::string_view glob = next_field(rest, ':');  // flags, if any, follow
    if (!glob.starts_with("*.")) return;
    std::string_view extension = glob.substr(2);
    if (extension.find_first_of("*?[") != std::string_view::npos) return;
    add_host_row(extension, type);
  });
}

void MimeTable::add_mime_types_file(std::string_view text) {
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    std::string_view type;
    bool first = true;
    while (!line.empty()) {
      size_t end = line.find_first_of(" \t");
      std::string_view word = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view{} : trim(line.substr(end));
      if (word.empty()) continue;
      if (word.front() == '#') break;
      if (first) {
        type = word;
        first = false;
      } else {
        add_host_row(word, type);
      }
    }
  });
}

std::optional<std::string_view> MimeTable::lookup(std::string_view extension) const {
  if (auto it = types_.find(extension); it != types_.end()) return it->second;
  if (extension.size() > kMaxExtensionLength + 1) return std::nullopt;
  char lower[kMaxExtensionLength + 1];
  bool changed = false;
  for (size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    if (chars::is_upper(c)) {
      c = chars::ascii_lower(c);
      changed = true;
    }
    lower[i] = c;
  }
  if (!changed) return std::nullopt;
  if (auto it = types_.find(std::string_view(lower, extension.size())); it != types_.end()) {
    return it->second;
  }
  return std::nullopt;
}

const MimeTable& mime_table() {
  // A function-local static is initialised exactly once even when several
  // threads arrive together; the others wait for it.
  static const MimeTable table = load_host_table();
  return table;
}

std::string_view file_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace chat_relay
