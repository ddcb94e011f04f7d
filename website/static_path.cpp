/*
 * Treats request paths purely as text, on the way to a file-system path or a redirect target. The
 * WebPath constructor walks the request path once, appending segments and cutting back on "..",
 * with the root's length as the floor. Its bytes stay in inline_ until they no longer fit, then in
 * heap_ for good; size_ describes whichever is in use.
 */
#include "website/static_path.hpp"

#include <cstring>

#include "server/chars.hpp"
#include "website/listing.hpp"

namespace chat_relay {

// Walks both strings in step. A byte 0xE9 that is_path_safe_byte rejects must appear as %E9; %e9
// does not pass.
bool is_standard_escaping(std::string_view raw, std::string_view decoded) {
  constexpr auto& kHex = chars::kHexDigitsUpper;
  size_t at = 0;
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (is_path_safe_byte(c)) {
      if (at >= raw.size() || raw[at] != ch) return false;
      ++at;
    } else {
      // The subtraction cannot wrap: `at` only advances after a length check, so it never exceeds
      // raw.size().
      if (raw.size() - at < 3 || raw[at] != '%' || raw[at + 1] != kHex[c >> 4] ||
          raw[at + 2] != kHex[c & 0xF]) {
        return false;
      }
      at += 3;
    }
  }
  return at == raw.size();
}

std::optional<std::string_view> strip_static_prefix(std::string_view decoded,
                                                    std::string_view raw) {
  if (!decoded.starts_with(kStaticPrefix)) return std::nullopt;
  // An escaped form that says something else than the decoded path (an
  // escaped "/" in the prefix, say) must carry the prefix as well.
  if (!is_standard_escaping(raw, decoded) && !raw.starts_with(kStaticPrefix)) return std::nullopt;
  // "/static/a.css" gives "/a.css" and "/static//a" gives "/a". The result always starts with "/",
  // so callers may use back() on it.
  std::string_view rest = decoded.substr(kStaticPrefix.size());
  if (rest.starts_with('/')) return rest;
  // The prefix ends in "/": keep that one as the leading "/" of the rest.
  return decoded.substr(kStaticPrefix.size() - 1);
}

bool has_dot_dot_segment(std::string_view path) {
  size_t start = 0;
  // Runs one step past the last byte so that the final segment is tested too.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool ends_with_index_html(std::string_view path) {
  return path.ends_with("/index.html");
}

std::string_view path_base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string redirect_location(std::string_view target, std::string_view query) {
  std::string location;
  location.reserve(target.size() + 1 + query.size());
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      chars::append_percent_escape(location, c);
    } else {
      location.push_back(ch);
    }
  }
  if (!query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  return location;
}

// With root "web", "/a/../../b//c/" grows to "web/a", falls back to "web", ignores the second
// "..", and ends as "web/b/c".
WebPath::WebPath(std::string_view root, std::string_view request_path) {
  append(root);
  const size_t root_size = size_;
  size_t start = 0;
  for (size_t i = 0; i <= request_path.size(); ++i) {
    if (i < request_path.size() && request_path[i] != '/') continue;
    std::string_view segment = request_path.substr(start, i - start);
    start = i + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Back to the previous "/", never into the root.
      if (size_ > root_size) {
        size_t cut = view().rfind('/');
        size_ = cut < root_size ? root_size : cut;
        // size_ and the terminating NUL must move together, or c_str() would still show the
        // removed segment.
        if (on_heap_) {
          heap_.resize(size_);
        } else {
          inline_[size_] = '\0';
        }
      }
      continue;
    }
    append("/");
    append(segment);
  }
}

// `name` is not cleaned: a ".." here would stay in the path.
void WebPath::append_segment(std::string_view name) {
  append("/");
  append(name);
}

std::string_view WebPath::name() const {
  std::string_view all = view();
  size_t slash = all.rfind('/');
  return slash == std::string_view::npos ? all : all.substr(slash + 1);
}

// A NUL inside `bytes` is copied like any other byte, so view() can be longer than the C string;
// the open functions check for that.
void WebPath::append(std::string_view bytes) {
  // Strictly less, which leaves one byte for the NUL.
  if (!on_heap_ && size_ + bytes.size() < inline_.size()) {
    std::memcpy(inline_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    inline_[size_] = '\0';
    return;
  }
  if (!on_heap_) {
    heap_.assign(inline_.data(), size_);
    on_heap_ = true;
  }
  heap_.append(bytes);
  size_ = heap_.size();
}

}  // namespace chat_relay
