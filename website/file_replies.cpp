#include "website/file_replies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "server/console.hpp"
#include "website/byte_ranges.hpp"
#include "website/http_date.hpp"
#include "website/listing.hpp"
#include "website/mime_types.hpp"
#include "website/multipart_ranges.hpp"
#include "website/preconditions.hpp"
#include "website/sniff.hpp"

namespace chat_relay {
namespace {

using boost::asio::awaitable;

// 0001-01-01T00:00:00Z, the zero time some tools write for "no time".
constexpr int64_t kYearOneSeconds = -62135596800;

// Buffer for one getdents64 call; a listing holds all names anyway, this
// only sets how many system calls reading them takes.
constexpr size_t kDirectoryReadBuffer = 32 * 1024;

// A listing goes to the connection in pieces of about this size, made as the
// socket takes them: the document of a directory of 100,000 files runs to
// 10 MB and more, and would be held for as long as its client takes to read.
// The connection gathers small pieces with the head, so a short listing is
// still one send.
constexpr size_t kListingPiece = 16 * 1024;

struct DetectedType {
  std::string_view type;
  bool unseekable = false;
};

// The type from the name's extension, else from the first bytes. pread
// leaves the file position alone, so the body can still be sent from the
// start; a descriptor that cannot be read at an offset cannot be
// repositioned either.
DetectedType content_type_of(int fd, std::string_view name) {
  if (auto type = mime_table().lookup(file_extension(name))) return {*type};
  char head[kSniffLength];
  size_t have = 0;
  while (have < sizeof head) {
    ssize_t n = ::pread(fd, head + have, sizeof head - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) return {{}, true};
    if (n <= 0) break;  // end of file, or a read error: judge what arrived
    have += static_cast<size_t>(n);
  }
  return {sniff_content_type(std::string_view(head, have))};
}

std::error_code read_directory(int fd, ListingEntries& entries) {
  alignas(dirent64) char buffer[kDirectoryReadBuffer];
  for (;;) {
    ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) return {};
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool is_directory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        // Some file systems leave the type out; ask without following links.
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed since it was read
          return {errno, std::system_category()};
        }
        is_directory = S_ISDIR(info.st_mode);
      }
      if (!entries.add(name, is_directory)) return std::make_error_code(std::errc::value_too_large);
    }
  }
}

awaitable<void> reply_not_modified(http::Exchange& exchange) {
  http::ResponseHeaders& headers = exchange.headers();
  headers.remove("Content-Type");
  headers.remove("Content-Length");
  headers.remove("Content-Encoding");
  co_await exchange.write_head(304, std::nullopt);
}

awaitable<void> send_multipart(http::Exchange& exchange, int fd, const RangeRequest& ranges,
                               uint64_t size, std::string_view type) {
  std::optional<Boundary> boundary = make_boundary();
  if (!boundary) {
    co_await reply_file_error(exchange, 500, "500 Internal Server Error");
    co_return;
  }
  const uint64_t length = multipart_length(boundary->view(), ranges.ranges, size, type);
  std::string value = "multipart/byteranges; boundary=";
  value.append(boundary->view());
  http::ResponseHeaders& headers = exchange.headers();
  headers.set("Content-Type", value);
  headers.set("Accept-Ranges", "bytes");
  if (co_await exchange.write_head(206, length)) co_return;
  if (exchange.request().is_head()) co_return;

  std::string part;
  bool first = true;
  for (const ByteRange& range : ranges.ranges) {
    part.clear();
    append_part_head(part, boundary->view(), range, size, type, first);
    first = false;
    if (co_await exchange.write_body(part)) co_return;
    if (co_await exchange.write_file(fd, range.first, range.length)) co_return;
  }
  part.clear();
  append_closing_delimiter(part, boundary->view());
  co_await exchange.write_body(part);
}

}  // namespace

std::optional<int64_t> modification_seconds(const struct stat& info) {
  const timespec& t = info.st_mtim;
  if (t.tv_nsec == 0 && (t.tv_sec == 0 || t.tv_sec == kYearOneSeconds)) return std::nullopt;
  return static_cast<int64_t>(t.tv_sec);  // tv_nsec >= 0: this drops the fraction
}

awaitable<void> reply_file_error(http::Exchange& exchange, int status, std::string_view text) {
  http::ResponseHeaders& headers = exchange.headers();
  for (std::string_view name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    headers.remove(name);
  }
  co_await exchange.reply_error(status, text);
}

awaitable<void> serve_file(http::Exchange& exchange, const OpenedFile& file,
                           std::string_view name) {
  const http::Request& request = exchange.request();
  http::ResponseHeaders& headers = exchange.headers();
  const int fd = file.fd.get();

  const std::optional<int64_t> modified = modification_seconds(file.info);
  if (modified) headers.set("Last-Modified", format_http_date(*modified).view());

  const Precondition precondition = evaluate_preconditions(request, modified);
  if (precondition == Precondition::kFailed) {
    co_await exchange.write_head(412, 0);
    co_return;
  }
  if (precondition == Precondition::kNotModified) {
    co_await reply_not_modified(exchange);
    co_return;
  }

  const DetectedType detected = content_type_of(fd, name);
  if (detected.unseekable) {
    co_await reply_file_error(exchange, 500, "seeker can't seek");
    co_return;
  }
  headers.set("Content-Type", detected.type);

  const uint64_t size = file.info.st_size > 0 ? static_cast<uint64_t>(file.info.st_size) : 0;
  RangeRequest ranges;
  if (precondition == Precondition::kServeRange) {
    ranges = parse_byte_ranges(request.header("Range").value_or(std::string_view{}), size);
  }
  switch (ranges.kind) {
    case RangeRequest::Kind::kInvalid:
      co_await reply_file_error(exchange, 416, "invalid range");
      co_return;
    case RangeRequest::Kind::kNoOverlap: {
      char value[40] = "bytes */";
      char* end = std::to_chars(value + 8, value + sizeof value, size).ptr;
      headers.set("Content-Range", std::string_view(value, static_cast<size_t>(end - value)));
      co_await reply_file_error(exchange, 416, "invalid range: failed to overlap");
      co_return;
    }
    case RangeRequest::Kind::kRanges:
      if (ranges.ranges.size() > 1) {
        co_await send_multipart(exchange, fd, ranges, size, detected.type);
        co_return;
      }
      break;
    case RangeRequest::Kind::kWholeFile:
      break;
  }

  headers.set("Accept-Ranges", "bytes");
  uint64_t first = 0;
  uint64_t length = size;
  int status = 200;
  if (ranges.kind == RangeRequest::Kind::kRanges) {
    const ByteRange& range = ranges.ranges.front();
    headers.set("Content-Range", content_range(range, size).view());
    first = range.first;
    length = range.length;
    status = 206;
  }
  if (co_await exchange.write_head(status, length)) co_return;
  co_await exchange.write_file(fd, first, length);
}

awaitable<void> serve_listing(http::Exchange& exchange, const OpenedFile& directory) {
  const std::optional<int64_t> modified = modification_seconds(directory.info);
  if (not_modified_since(exchange.request(), modified)) {
    co_await reply_not_modified(exchange);
    co_return;
  }
  http::ResponseHeaders& headers = exchange.headers();
  if (modified) headers.set("Last-Modified", format_http_date(*modified).view());

  ListingEntries entries;
  if (std::error_code error = read_directory(directory.fd.get(), entries)) {
    console::log_error({"http: error reading directory: ", error.message()});
    // This reply keeps "Last-Modified": it is not one of the dropping ones.
    co_await exchange.reply_error(500, "Error reading directory");
    co_return;
  }
  entries.sort();
  entries.shrink_to_fit();
  headers.set("Content-Type", "text/html; charset=utf-8");
  // The listing sets no "Accept-Ranges" (ranges of a generated page are not
  // offered). Its length is counted up front from the names, so the body can
  // follow in pieces and the document is never held whole.
  ListingDocument document(entries);
  if (co_await exchange.write_head(200, document.length())) co_return;
  if (exchange.request().is_head()) co_return;
  std::string piece;
  while (!document.done()) {
    piece.clear();
    document.append_next(piece, kListingPiece);
    if (co_await exchange.write_body(piece)) co_return;
  }
}

}  // namespace chat_relay
