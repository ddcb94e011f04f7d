// Conditional-request decisions for file replies (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range). This server never sends
// entity tags, so no tag in a request ever matches. Pure, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/http_types.hpp"

namespace chat_relay {

enum class Precondition {
  kServeRange,      // go on, and obey "Range" if there is one
  kServeWholeFile,  // go on, but "If-Range" did not match: ignore "Range"
  kNotModified,     // 304
  kFailed,          // 412, empty body
};

// `modified` is the file's modification time in whole seconds, or nullopt
// when the file has none (date conditions are then ignored).
Precondition evaluate_preconditions(const http::Request& request, std::optional<int64_t> modified);

// If-Modified-Since alone, as a directory listing consults it: true when the
// reply is to be 304 (GET and HEAD only).
bool not_modified_since(const http::Request& request, std::optional<int64_t> modified);

// True when a "*" element opens the comma-separated list `value` before any
// element that is not a well-formed entity tag.
bool list_has_star(std::string_view value);

}  // namespace chat_relay
