#include "server/http_parser.hpp"

#include <cstring>
#include <limits>
#include <optional>

#include "server/chars.hpp"

namespace chat_relay::http {
namespace {

constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// Error replies of the head parser. Each names its status first, so a client
// that only shows the body still learns what went wrong.
constexpr HeadError kBadRequestLine{400, "400 Bad Request: malformed request line"};
constexpr HeadError kBadVersion{400, "400 Bad Request: malformed HTTP version"};
constexpr HeadError kBadTarget{400, "400 Bad Request: invalid request target"};
constexpr HeadError kBadHeaderLine{400, "400 Bad Request: malformed header line"};
constexpr HeadError kBadHeaderName{400, "400 Bad Request: invalid header name"};
constexpr HeadError kBadHeaderValue{400, "400 Bad Request: invalid header value"};
constexpr HeadError kObsFold{400, "400 Bad Request: obsolete line folding"};
constexpr HeadError kMissingHost{400, "400 Bad Request: missing required Host header"};
constexpr HeadError kDuplicateHost{400, "400 Bad Request: too many Host headers"};
constexpr HeadError kBadHost{400, "400 Bad Request: malformed Host header"};
constexpr HeadError kBadContentLength{400, "400 Bad Request: invalid Content-Length"};
constexpr HeadError kLengthAndCoding{400,
                                     "400 Bad Request: both Transfer-Encoding and Content-Length"};
constexpr HeadError kIncompleteHead{400, "400 Bad Request: incomplete request head"};
constexpr HeadError kUnsupportedCoding{501, "Unsupported transfer encoding"};
constexpr HeadError kUnsupportedVersion{505, "505 HTTP Version Not Supported"};

// Control bytes other than tab, and DEL, may not appear in field values.
bool is_forbidden_in_value(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7F;
}

// What stands between the brackets of an IP literal: an IPv6 address (by
// its alphabet) or IPvFuture, "v" 1*HEXDIG "." 1*( unreserved / sub-delims
// / ":" ), with the "v" in either case.
bool valid_ip_literal(std::string_view inner) {
  if (inner.empty()) return false;
  if (inner.front() == 'v' || inner.front() == 'V') {
    size_t dot = inner.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inner.size()) return false;
    for (char c : inner.substr(1, dot - 1)) {
      if (!chars::is_hex_digit(c)) return false;
    }
    for (char c : inner.substr(dot + 1)) {
      if (!chars::is_reg_name_char(c) && c != ':') return false;
    }
    return true;
  }
  for (char c : inner) {
    if (!chars::is_hex_digit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// host [":" port] as Host and absolute-form targets carry it: a reg-name, an
// IPv4 address (a reg-name by syntax) or a bracketed IP literal. A reg-name
// holds no slash, quote, space or control byte, so none reaches a handler
// through Host.
bool valid_authority(std::string_view s, bool host_required, bool port_required) {
  std::optional<chars::HostPort> parts = chars::split_host_port(s);
  if (!parts) return false;
  const std::string_view host = parts->host;
  if (host.starts_with('[')) {
    if (!valid_ip_literal(host.substr(1, host.size() - 2))) return false;
  } else if (!chars::is_uri_chars(host)) {
    return false;
  }
  if (host_required && host.empty()) return false;
  return !port_required || !parts->port.empty();
}

// Takes the next line of `head` from `pos` (its LF and one CR before it
// dropped). Returns false when no LF is left.
bool next_line(std::string_view head, size_t& pos, std::string_view& line) {
  size_t lf = head.find('\n', pos);
  if (lf == std::string_view::npos) return false;
  line = head.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return true;
}

// Splits the target into path and query and checks its form. Returns false
// for a target that is none of the forms a server must accept.
bool parse_target(RequestHead& out) {
  std::string_view target = out.target;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const bool connect = out.method == "CONNECT";
  if (target == "*") {
    if (connect) return false;
    out.asterisk = true;
    out.raw_path = target;
    return true;
  }
  if (connect) {
    // authority-form: a tunnel endpoint, host and port both required. Nothing
    // here serves tunnels; the router answers it.
    out.raw_path = {};
    return valid_authority(target, true, true);
  }
  std::string_view path_and_query;
  if (target.front() == '/') {
    path_and_query = target;
  } else {
    // absolute-form, as sent to proxies; only the http schemes name this server.
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!chars::iequals(scheme, "http") && !chars::iequals(scheme, "https")) return false;
    std::string_view rest = target.substr(scheme_end + 3);
    size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    if (!valid_authority(authority, true, false)) return false;
    path_and_query =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  size_t question = path_and_query.find('?');
  out.raw_path = path_and_query.substr(0, question);
  if (question != std::string_view::npos) {
    out.has_query = true;
    out.query = path_and_query.substr(question + 1);
  }
  // "http://host" and "http://host?q" ask for the root.
  if (out.raw_path.empty()) out.raw_path = "/";
  return true;
}

bool parse_content_length(std::string_view value, uint64_t& length) {
  return chars::parse_decimal(value, kMaxUint64, length);
}

void scan_connection_tokens(std::string_view value, bool& close, bool& keep_alive) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = chars::trim_ows(value.substr(0, comma));
    if (chars::iequals(token, "close")) close = true;
    if (chars::iequals(token, "keep-alive")) keep_alive = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Whether the line ending at the LF at `lf` is empty, so that `lf` ends
// the head: only when the line before it is a non-empty one. Two empty lines
// in a row can only be the empty lines a client may send before a request
// line, which are skipped. Looks back at most four bytes, so resuming a scan
// needs no state beyond the position.
bool ends_head(std::string_view data, size_t lf) {
  size_t previous_lf;
  if (lf >= 1 && data[lf - 1] == '\n') {
    previous_lf = lf - 1;
  } else if (lf >= 2 && data[lf - 1] == '\r' && data[lf - 2] == '\n') {
    previous_lf = lf - 2;
  } else {
    return false;  // this line has content, or it is the very first line
  }
  size_t j = previous_lf;
  bool previous_empty =
      j == 0 || data[j - 1] == '\n' || (data[j - 1] == '\r' && (j == 1 || data[j - 2] == '\n'));
  return !previous_empty;
}

}  // namespace

size_t find_head_end(std::string_view data, size_t& scan_from) {
  size_t i = scan_from < data.size() ? scan_from : data.size();
  while (i < data.size()) {
    const void* found = std::memchr(data.data() + i, '\n', data.size() - i);
    if (found == nullptr) break;
    size_t lf = static_cast<size_t>(static_cast<const char*>(found) - data.data());
    if (ends_head(data, lf)) {
      scan_from = 0;
      return lf + 1;
    }
    i = lf + 1;
  }
  scan_from = data.size();
  return 0;
}

HeadError parse_request_head(std::string_view head, RequestHead& out) {
  out.method = {};
  out.target = {};
  out.raw_path = {};
  out.query = {};
  out.has_query = false;
  out.asterisk = false;
  out.version_major = 1;
  out.version_minor = 1;
  out.headers.clear();
  out.body_kind = BodyKind::kNone;
  out.content_length = 0;
  out.keep_alive = false;

  // A client may send empty lines before the request line (left over after
  // a previous body); they are ignored.
  size_t pos = 0;
  while (pos < head.size()) {
    if (head[pos] == '\n') {
      pos += 1;
    } else if (head[pos] == '\r' && pos + 1 < head.size() && head[pos + 1] == '\n') {
      pos += 2;
    } else {
      break;
    }
  }

  std::string_view line;
  if (!next_line(head, pos, line)) return kIncompleteHead;

  // METHOD SP request-target SP HTTP-version, single spaces only.
  size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return kBadRequestLine;
  size_t second_space = line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return kBadRequestLine;
  out.method = line.substr(0, first_space);
  out.target = line.substr(first_space + 1, second_space - first_space - 1);
  std::string_view version = line.substr(second_space + 1);
  if (!chars::is_token(out.method) || out.target.empty()) return kBadRequestLine;

  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !chars::is_digit(version[5]) ||
      version[6] != '.' || !chars::is_digit(version[7])) {
    return kBadVersion;
  }
  out.version_major = version[5] - '0';
  out.version_minor = version[7] - '0';
  const bool http11 = out.version_major == 1 && out.version_minor == 1;
  const bool http10 = out.version_major == 1 && out.version_minor == 0;
  // The HTTP/2 connection preface is let through so that the router turns it
  // away like any other "*" request.
  const bool preface =
      out.version_major == 2 && out.version_minor == 0 && out.method == "PRI" && out.target == "*";
  if (!http11 && !http10 && !preface) return kUnsupportedVersion;

  if (!parse_target(out)) return kBadTarget;

  int host_count = 0;
  bool have_length = false;
  int coding_count = 0;
  bool chunked = false;
  bool connection_close = false;
  bool connection_keep_alive = false;
  for (;;) {
    if (!next_line(head, pos, line)) return kIncompleteHead;
    if (line.empty()) break;
    if (chars::is_ows(line.front())) return kObsFold;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return kBadHeaderLine;
    // No whitespace may stand between name and colon: a space there is not
    // a token byte, so such lines fail here.
    std::string_view name = line.substr(0, colon);
    if (!chars::is_token(name)) return kBadHeaderName;
    std::string_view value = chars::trim_ows(line.substr(colon + 1));
    for (char c : value) {
      if (is_forbidden_in_value(c)) return kBadHeaderValue;
    }
    out.headers.push_back(Header{name, value});

    if (chars::iequals(name, "Host")) {
      if (++host_count > 1) return kDuplicateHost;
      if (!valid_authority(value, false, false)) return kBadHost;
    } else if (chars::iequals(name, "Content-Length")) {
      uint64_t length = 0;
      if (!parse_content_length(value, length)) return kBadContentLength;
      // Repeats must agree, or two parties could frame the body differently.
      if (have_length && length != out.content_length) return kBadContentLength;
      have_length = true;
      out.content_length = length;
    } else if (chars::iequals(name, "Transfer-Encoding")) {
      ++coding_count;
      chunked = chars::iequals(value, "chunked");
    } else if (chars::iequals(name, "Connection")) {
      scan_connection_tokens(value, connection_close, connection_keep_alive);
    }
  }

  if (http11 && host_count == 0) return kMissingHost;
  if (coding_count > 0) {
    // A body framed both ways is the classic request-smuggling vector.
    if (have_length) return kLengthAndCoding;
    // Only a single "chunked" coding is decoded; any other coding, or a list
    // of them, would leave the body's end unknown.
    if (coding_count != 1 || !chunked) return kUnsupportedCoding;
    out.body_kind = BodyKind::kChunked;
  } else if (have_length) {
    out.body_kind = BodyKind::kLength;
  }

  if (http11) {
    out.keep_alive = !connection_close;
  } else if (http10) {
    out.keep_alive = connection_keep_alive && !connection_close;
  }
  // An HTTP/1.0 peer cannot have meant chunked framing: finish this request,
  // then close rather than trust where the next one starts.
  if (http10 && coding_count > 0) out.keep_alive = false;
  return HeadError{};
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const int byte = chars::percent_escape_value(in, i);
    if (byte < 0) return false;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return true;
}

void ChunkedBodyReader::end_size_line() {
  line_length_ = 0;
  size_digits_ = false;
  if (remaining_ == 0) {
    state_ = State::kTrailer;
    trailer_line_empty_ = true;
    trailer_in_name_ = true;
  } else {
    state_ = State::kData;
  }
}

ChunkedBodyReader::Result ChunkedBodyReader::feed(std::string_view data) {
  size_t i = 0;
  auto fail = [&]() {
    state_ = State::kError;
    return Result{Status::kError, i};
  };
  while (i < data.size()) {
    const char c = data[i];
    switch (state_) {
      case State::kDone:
        return {Status::kDone, 0};
      case State::kError:
        return {Status::kError, 0};
      case State::kData: {
        uint64_t available = data.size() - i;
        uint64_t take = remaining_ < available ? remaining_ : available;
        i += static_cast<size_t>(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataCr;
        continue;
      }
      case State::kSize: {
        if (++line_length_ > kMaxChunkSizeLine) return fail();
        int digit = chars::hex_value(c);
        if (digit >= 0) {
          if (remaining_ > (kMaxUint64 >> 4)) return fail();
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
          size_digits_ = true;
        } else if (!size_digits_) {
          return fail();
        } else if (c == ';') {
          state_ = State::kSizeExt;
        } else if (chars::is_ows(c)) {
          state_ = State::kSizeWs;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          end_size_line();
        } else {
          return fail();
        }
        break;
      }
      case State::kSizeWs:
        // Only whitespace and then an extension may follow the size: "5 5"
        // must not pass as a chunk of 5, or a front end that reads the line
        // differently would see a different request behind the body.
        if (++line_length_ > kMaxChunkSizeLine) return fail();
        if (c == ';') {
          state_ = State::kSizeExt;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          end_size_line();
        } else if (!chars::is_ows(c)) {
          return fail();
        }
        break;
      case State::kSizeExt:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          end_size_line();
        } else if (++line_length_ > kMaxChunkSizeLine || is_forbidden_in_value(c)) {
          return fail();
        }
        break;
      case State::kSizeLf:
        if (c != '\n') return fail();
        end_size_line();
        break;
      case State::kDataCr:
        if (c == '\r') {
          state_ = State::kDataLf;
        } else if (c == '\n') {
          state_ = State::kSize;
        } else {
          return fail();
        }
        break;
      case State::kDataLf:
        if (c != '\n') return fail();
        state_ = State::kSize;
        break;
      case State::kTrailer:
      case State::kTrailerLf: {
        bool line_end = false;
        if (state_ == State::kTrailerLf) {
          if (c != '\n') return fail();
          line_end = true;
        } else if (c == '\r') {
          state_ = State::kTrailerLf;
        } else if (c == '\n') {
          line_end = true;
        } else {
          if (++line_length_ > kMaxTrailerLine) return fail();
          if (trailer_in_name_) {
            if (c == ':') {
              if (trailer_line_empty_) return fail();
              trailer_in_name_ = false;
            } else if (!chars::is_tchar(c)) {
              return fail();  // also refuses folded continuation lines
            }
          } else if (is_forbidden_in_value(c)) {
            return fail();
          }
          trailer_line_empty_ = false;
        }
        if (line_end) {
          ++i;
          if (trailer_line_empty_) {
            state_ = State::kDone;
            return {Status::kDone, i};
          }
          if (trailer_in_name_) return fail();  // a field line without ':'
          state_ = State::kTrailer;
          line_length_ = 0;
          trailer_line_empty_ = true;
          trailer_in_name_ = true;
          continue;
        }
        break;
      }
    }
    ++i;
  }
  if (state_ == State::kDone) return {Status::kDone, 0};
  if (state_ == State::kError) return {Status::kError, 0};
  return {Status::kNeedMore, i};
}

}  // namespace chat_relay::http
