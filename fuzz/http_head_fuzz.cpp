// HTTP/1.x request heads: find_head_end, parse_request_head, percent_decode.
//
// The input is a connection's byte stream: heads are cut out one after the
// other as the server does, each followed by its body (Content-Length
// bytes skipped, or a chunked body read by ChunkedBodyReader).
// - find_head_end gives the same end whether the bytes arrive whole or one
//   at a time (with its scan position carried over).
// - A parsed head's views all point into the head, header values carry no
//   surrounding blanks, and a reused RequestHead parses like a fresh one.
// - percent_decode of the path agrees with a plain reference decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "server/http_parser.hpp"

namespace {

namespace http = chat_relay::http;

void check_percent_decode(std::string_view in) {
  std::string got = "stale";
  std::string want;
  const bool ok = http::percent_decode(in, got);
  FUZZ_CHECK(ok == fuzz::percent_decode(in, want));
  if (ok) FUZZ_CHECK(got == want);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool same_head(const http::RequestHead& a, const http::RequestHead& b) {
  if (a.method != b.method || a.target != b.target || a.raw_path != b.raw_path ||
      a.query != b.query || a.has_query != b.has_query || a.asterisk != b.asterisk ||
      a.version_major != b.version_major || a.version_minor != b.version_minor ||
      a.body_kind != b.body_kind || a.content_length != b.content_length ||
      a.keep_alive != b.keep_alive || a.headers.size() != b.headers.size()) {
    return false;
  }
  for (size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) {
      return false;
    }
  }
  return true;
}

// A record as the server reuses it: the state of an earlier request, with
// every field set and headers that must not survive.
http::RequestHead stale_head() {
  static const std::string kStale = "STALE";
  http::RequestHead h;
  h.method = h.target = h.raw_path = h.query = kStale;
  h.has_query = h.asterisk = true;
  h.version_major = h.version_minor = 9;
  h.headers.assign(3, http::Header{kStale, kStale});
  h.body_kind = http::BodyKind::kChunked;
  h.content_length = 12345;
  h.keep_alive = false;
  return h;
}

// Parses the head at the start of `rest` into a fresh record and into
// `reused`, which holds the previous request's state. Returns how many
// bytes of `rest` the head and its body take, or 0 when the stream cannot
// go on past this head.
size_t check_one_request(std::string_view rest, http::RequestHead& reused) {
  size_t scan = 0;
  const size_t end = http::find_head_end(rest, scan);
  FUZZ_CHECK(end <= rest.size());

  // The same bytes arriving one at a time.
  size_t scan_bytewise = 0;
  size_t end_bytewise = 0;
  for (size_t n = 1; n <= rest.size() && end_bytewise == 0; ++n) {
    end_bytewise = http::find_head_end(rest.substr(0, n), scan_bytewise);
    FUZZ_CHECK(end_bytewise == 0 || end_bytewise == n);
  }
  FUZZ_CHECK(end_bytewise == end);
  if (end == 0) return 0;
  FUZZ_CHECK(rest[end - 1] == '\n');

  const std::string_view head = rest.substr(0, end);
  http::RequestHead fresh;
  const http::HeadError error = http::parse_request_head(head, fresh);
  const http::HeadError error_reused = http::parse_request_head(head, reused);
  FUZZ_CHECK(error.status == error_reused.status);
  FUZZ_CHECK(error.status == 0 || error.status == 400 || error.status == 501 ||
             error.status == 505);
  if (error.status != 0) return 0;
  FUZZ_CHECK(same_head(fresh, reused));

  FUZZ_CHECK(!fresh.method.empty());
  FUZZ_CHECK(fuzz::within(fresh.method, head));
  FUZZ_CHECK(fuzz::within(fresh.target, head));
  // An absolute-form target without a path stands for "/", which may be a
  // constant rather than a view into the head.
  FUZZ_CHECK(fuzz::within(fresh.raw_path, head) || fresh.raw_path == "/");
  FUZZ_CHECK(fuzz::within(fresh.query, head));
  FUZZ_CHECK(fresh.has_query || fresh.query.empty());
  for (const http::Header& h : fresh.headers) {
    FUZZ_CHECK(!h.name.empty());
    FUZZ_CHECK(fuzz::within(h.name, head));
    FUZZ_CHECK(fuzz::within(h.value, head));
    FUZZ_CHECK(h.value.empty() || (!is_blank(h.value.front()) && !is_blank(h.value.back())));
  }
  check_percent_decode(fresh.raw_path);

  // The body, then the next request.
  std::string_view body = rest.substr(end);
  size_t used = end;
  if (fresh.body_kind == http::BodyKind::kLength) {
    if (fresh.content_length > body.size()) return 0;
    used += fresh.content_length;
  } else if (fresh.body_kind == http::BodyKind::kChunked) {
    http::ChunkedBodyReader reader;
    const auto r = reader.feed(body);
    FUZZ_CHECK(r.consumed <= body.size());
    if (r.status != http::ChunkedBodyReader::Status::kDone) return 0;
    used += r.consumed;
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  check_percent_decode(stream.substr(0, 512));
  http::RequestHead reused = stale_head();
  while (!stream.empty()) {
    const size_t used = check_one_request(stream, reused);
    if (used == 0) break;
    stream.remove_prefix(used);
  }
  return 0;
}
