#include "server/router.hpp"

#include "server/chars.hpp"

namespace chat_relay::http {
namespace {

// Whether clean_path would return `path` unchanged, checked without
// building the cleaned copy: rooted, no empty segment except a final one
// (the trailing slash), no "." or "..".
bool is_clean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty()) return end == path.size();
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Compares one raw path segment, percent-decoded on the fly, with a literal
// pattern segment. A malformed escape never matches.
bool segment_equals(std::string_view raw, std::string_view literal) {
  size_t j = 0;
  for (size_t i = 0; i < raw.size(); ++i, ++j) {
    char c = raw[i];
    if (c == '%') {
      const int byte = chars::percent_escape_value(raw, i);
      if (byte < 0) return false;
      c = static_cast<char>(byte);
      i += 2;
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

enum class Fit {
  kNone,
  kMatch,
  kWantsSlash,  // the path is a subtree pattern without its trailing "/"
};

// How a cleaned path (rooted) fits a pattern (rooted). Segments are split on
// the '/' bytes as sent, so an escaped "%2F" stays inside its segment.
Fit fit(std::string_view pattern, std::string_view path) {
  const bool subtree = pattern.back() == '/';
  // The pattern's fixed segments, without the leading and trailing '/'.
  std::string_view fixed = pattern.substr(1, pattern.size() - (subtree ? 2 : 1));
  if (fixed.empty()) return subtree ? Fit::kMatch : Fit::kNone;  // "/" holds every path
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t pattern_end = fixed.find('/');
    size_t path_end = rest.find('/');
    if (!segment_equals(rest.substr(0, path_end), fixed.substr(0, pattern_end))) {
      return Fit::kNone;
    }
    if (pattern_end == std::string_view::npos) {
      if (path_end == std::string_view::npos) return subtree ? Fit::kWantsSlash : Fit::kMatch;
      return subtree ? Fit::kMatch : Fit::kNone;
    }
    if (path_end == std::string_view::npos) return Fit::kNone;
    fixed.remove_prefix(pattern_end + 1);
    rest.remove_prefix(path_end + 1);
  }
}

void append_query(const Request& request, std::string& location) {
  if (!request.has_query) return;
  location.push_back('?');
  location.append(request.query);
}

}  // namespace

std::string clean_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  // `out` holds "/seg" pieces; empty stands for the root.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (!segment.empty() && segment != ".") {
      out.push_back('/');
      out.append(segment);
    }
    start = end + 1;
  }
  if (out.empty()) {
    out.push_back('/');
  } else if (!path.empty() && path.back() == '/') {
    out.push_back('/');
  }
  return out;
}

int Router::add(std::string pattern) {
  if (pattern.empty() || pattern.front() != '/') pattern.insert(pattern.begin(), '/');
  patterns_.push_back(std::move(pattern));
  return static_cast<int>(patterns_.size() - 1);
}

RouteDecision Router::route(const Request& request, bool asterisk) const {
  RouteDecision decision;
  if (asterisk) {
    decision.kind = RouteDecision::Kind::kBadRequest;
    return decision;
  }
  // A CONNECT request names a tunnel endpoint, not a path; no route here
  // opens tunnels.
  if (request.method == "CONNECT") {
    decision.kind = RouteDecision::Kind::kNotFound;
    return decision;
  }

  // Most paths arrive clean; only the others pay for a cleaned copy.
  const std::string_view as_sent = request.raw_path;
  std::string cleaned_storage;
  std::string_view cleaned = as_sent;
  if (!is_clean(as_sent)) {
    cleaned_storage = clean_path(as_sent);
    cleaned = cleaned_storage;
  }

  int best = -1;
  size_t best_length = 0;
  bool wants_slash = false;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    switch (fit(patterns_[i], cleaned)) {
      case Fit::kMatch:
        if (best < 0 || patterns_[i].size() > best_length) {
          best = static_cast<int>(i);
          best_length = patterns_[i].size();
        }
        break;
      case Fit::kWantsSlash:
        wants_slash = true;
        break;
      case Fit::kNone:
        break;
    }
  }

  if (wants_slash) {
    decision.kind = RouteDecision::Kind::kRedirect;
    decision.location = clean_path(request.path);
    decision.location.push_back('/');
    append_query(request, decision.location);
    return decision;
  }
  if (cleaned != as_sent) {
    decision.kind = RouteDecision::Kind::kRedirect;
    decision.location.assign(cleaned);
    append_query(request, decision.location);
    return decision;
  }
  if (best >= 0) {
    decision.kind = RouteDecision::Kind::kHandler;
    decision.route = best;
  }
  return decision;
}

std::string escape_location(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    // Non-ASCII bytes, and also space and control bytes: a decoded path can
    // hold a CR or LF, which must never end the Location header early.
    if (u >= 0x80 || u <= 0x20 || u == 0x7F) {
      chars::append_percent_escape(out, u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string redirect_body(std::string_view location) {
  std::string out;
  out.reserve(location.size() + 48);
  out.append("<a href=\"");
  append_html_escaped(out, location);
  out.append("\">Moved Permanently</a>.\n\n");
  return out;
}

}  // namespace chat_relay::http
