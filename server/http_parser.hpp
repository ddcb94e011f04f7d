// HTTP/1.x request head parser and chunked body reader: pure functions over
// bytes, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"

namespace chat_relay::http {

// The most bytes read while looking for the end of a request head: 1 MiB for
// the head plus 4 KiB of slack for the request line. A head that does not end
// within them is answered 431.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;

// Finds the end of a request head ("\r\n\r\n", or bare-LF forms) in `data`.
// `scan_from` carries the search position between calls, so feeding a head
// one byte at a time stays linear. Returns the head length (terminator
// included) or 0 when the end has not arrived yet.
size_t find_head_end(std::string_view data, size_t& scan_from);

enum class BodyKind { kNone, kLength, kChunked };

struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view raw_path;  // origin-form path, or the path of an absolute-form target
  std::string_view query;
  bool has_query = false;
  bool asterisk = false;  // the target is "*"
  int version_major = 1;
  int version_minor = 1;
  std::vector<Header> headers;  // reused between requests; views into the head
  BodyKind body_kind = BodyKind::kNone;
  uint64_t content_length = 0;
  bool keep_alive = true;  // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with keep-alive
};

struct HeadError {
  int status = 0;         // 400, 501 or 505; 0 means the head is acceptable
  std::string_view text;  // short body naming the problem
};

// Parses one complete head (as delimited by find_head_end). Views in `out`
// point into `head`. Returns status 0 on success.
HeadError parse_request_head(std::string_view head, RequestHead& out);

// Percent-decodes a URL path into `out` (cleared first). Returns false on a
// malformed escape. '+' stays '+'.
bool percent_decode(std::string_view in, std::string& out);

// Longest chunk-size line (hex digits and extensions, line end excluded) a
// chunked body may carry. Real clients send a few digits; the bound keeps a
// peer from streaming an endless extension we would have to scan.
inline constexpr size_t kMaxChunkSizeLine = 4096;
// Longest trailer field line of a chunked body, line end excluded; as long as
// a typical header line may reasonably be.
inline constexpr size_t kMaxTrailerLine = 8192;

// Incremental reader of a chunked body (size lines, data, trailer). The data
// itself is only counted: handlers here never read request bodies.
class ChunkedBodyReader {
 public:
  enum class Status { kNeedMore, kDone, kError };
  struct Result {
    Status status;
    size_t consumed;  // bytes of `data` used; on kDone the rest belongs to the next request
  };
  Result feed(std::string_view data);

 private:
  enum class State {
    kSize,
    kSizeWs,
    kSizeExt,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailer,
    kTrailerLf,
    kDone,
    kError,
  };
  void end_size_line();

  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  size_t line_length_ = 0;
  bool size_digits_ = false;
  bool trailer_line_empty_ = true;
  bool trailer_in_name_ = true;  // no ':' seen yet on the current trailer line
};

}  // namespace chat_relay::http
