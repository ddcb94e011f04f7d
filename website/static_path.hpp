// Request paths of the file routes: taking the "/static/" prefix off, the
// ".." check of the home page, and the rooted cleaning that keeps every
// lookup inside the web directory. Pure, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chat_relay {

inline constexpr std::string_view kStaticPrefix = "/static/";
inline constexpr std::string_view kIndexFileName = "index.html";

// The request path the static route looks at: `decoded` without the
// "/static/" prefix, with a "/" in front (a view into `decoded`). nullopt,
// for the not-found reply, when `decoded` lacks the prefix, or when `raw`
// (the path as sent) is not the standard escaping of `decoded` and lacks the
// prefix itself.
std::optional<std::string_view> strip_static_prefix(std::string_view decoded, std::string_view raw);

// True when `raw` is exactly what escaping `decoded` as a URL path gives.
bool is_standard_escaping(std::string_view raw, std::string_view decoded);

// True when a segment of `path` is exactly "..", segments being separated
// by "/" or by a backslash.
bool has_dot_dot_segment(std::string_view path);

// True when `path` ends in "/index.html".
bool ends_with_index_html(std::string_view path);

// The last element of `path`: trailing slashes dropped, then what follows
// the last "/"; "/" when only slashes remain, "." for an empty path.
std::string_view path_base(std::string_view path);

// The Location value of a redirect of the file routes: the relative
// `target`, then "?" and `query` when the query is not empty. Control bytes,
// which a decoded path can hold, are percent-escaped so they cannot end the
// header line.
std::string redirect_location(std::string_view target, std::string_view query);

// A file-system path relative to the working directory: the web root
// followed by a cleaned request path. Short paths live in the object itself,
// so opening a file allocates nothing; a longer one (which the kernel will
// refuse anyway) goes to the heap so the refusal comes from the kernel.
class WebPath {
 public:
  // Builds `root` joined with `request_path` cleaned as a rooted path:
  // repeated slashes collapse, "." segments go, each ".." removes the
  // segment before it and never climbs above the root, and no trailing
  // slash remains. The root itself is just `root`.
  WebPath(std::string_view root, std::string_view request_path);

  // Appends "/" and `name` (the index file of a directory).
  void append_segment(std::string_view name);

  const char* c_str() const { return on_heap_ ? heap_.c_str() : inline_.data(); }
  std::string_view view() const { return {c_str(), size_}; }
  // The last segment (the file's own name).
  std::string_view name() const;

 private:
  void append(std::string_view bytes);

  // Covers PATH_MAX (4096) with the terminating NUL and an index name.
  std::array<char, 4096 + 32> inline_;  // NUL-terminated at size_
  std::string heap_;
  bool on_heap_ = false;
  size_t size_ = 0;
};

}  // namespace chat_relay
