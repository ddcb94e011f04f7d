/*
 * Settles conditional headers in three ordered stages, each returning as soon as it has an answer.
 * If-Match, or else If-Unmodified-Since, can fail the request; If-None-Match, or else
 * If-Modified-Since, can end it early; last, If-Range decides whether Range counts. A non-empty
 * tag header silences its date counterpart even when none of its tags match.
 */
#include "website/preconditions.hpp"

#include "server/chars.hpp"
#include "website/http_date.hpp"

namespace chat_relay {
namespace {

// Length of the entity tag (W/"..." or "...") at the start of `s`, 0 if
// there is none.
size_t entity_tag_length(std::string_view s) {
  // For W/"a" the scan starts past the opening quote at index 2, meets the closing one at 4 and
  // returns 5.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return 0;
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
  }
  return 0;
}

// Makes an absent header and an empty one look the same to the callers.
std::string_view header_value(const http::Request& request, std::string_view name) {
  return request.header(name).value_or(std::string_view{});
}

bool is_get_or_head(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

std::optional<int64_t> header_date(const http::Request& request, std::string_view name) {
  std::string_view value = header_value(request, name);
  if (value.empty()) return std::nullopt;
  return parse_http_date(value);
}

}  // namespace

// Each pass returns or drops at least one byte, so the loop ends. In "a", * the three-byte tag and
// the comma go, then the star is found.
bool list_has_star(std::string_view value) {
  for (;;) {
    value = chars::trim_ows_left(value);
    if (value.empty()) return false;
    if (value.front() == ',') {
      value.remove_prefix(1);
      continue;
    }
    if (value.front() == '*') return true;
    size_t tag = entity_tag_length(value);
    if (tag == 0) return false;  // malformed: nothing after it counts
    value.remove_prefix(tag);
  }
}

bool not_modified_since(const http::Request& request, std::optional<int64_t> modified) {
  if (!modified || !is_get_or_head(request)) return false;
  std::optional<int64_t> since = header_date(request, "If-Modified-Since");
  // Equality counts as unchanged: modified 100 with since 100 is true, 101 with since 100 is
  // false.
  return since && *modified <= *since;
}

Precondition evaluate_preconditions(const http::Request& request, std::optional<int64_t> modified) {
  std::string_view if_match = header_value(request, "If-Match");
  if (!if_match.empty()) {
    // With no tags of our own to compare, a list without a star cannot match.
    if (!list_has_star(if_match)) return Precondition::kFailed;
  } else if (modified) {
    std::optional<int64_t> unmodified = header_date(request, "If-Unmodified-Since");
    if (unmodified && *modified > *unmodified) return Precondition::kFailed;
  }

  std::string_view if_none_match = header_value(request, "If-None-Match");
  if (!if_none_match.empty()) {
    if (list_has_star(if_none_match)) {
      return is_get_or_head(request) ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (not_modified_since(request, modified)) {
    return Precondition::kNotModified;
  }

  // For other methods, or without Range, If-Range is not looked at.
  if (is_get_or_head(request) && !header_value(request, "Range").empty()) {
    std::string_view if_range = header_value(request, "If-Range");
    if (!if_range.empty()) {
      // Only a date equal to the modification time keeps the range; we hold
      // no entity tag that a tag here could name.
      if (entity_tag_length(if_range) != 0 || !modified) return Precondition::kServeWholeFile;
      std::optional<int64_t> date = parse_http_date(if_range);
      if (!date || *date != *modified) return Precondition::kServeWholeFile;
    }
  }
  return Precondition::kServeRange;
}

}  // namespace chat_relay
