// Turning an open regular file or directory into the reply: conditional
// requests, content type, byte ranges and HEAD for files; the generated
// listing for directories; and the error replies of the file routes.
#pragma once

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/http_types.hpp"
#include "website/web_root.hpp"

namespace chat_relay {

// The modification time in whole seconds, or nullopt when the file has
// none: the start of the Unix epoch, or the year-1 zero time, exactly.
std::optional<int64_t> modification_seconds(const struct stat& info);

// Serves the regular file `file` under the file name `name` (whose
// extension picks the type). Writes the whole reply.
boost::asio::awaitable<void> serve_file(http::Exchange& exchange, const OpenedFile& file,
                                        std::string_view name);

// Answers the open directory `directory` with its HTML listing.
boost::asio::awaitable<void> serve_listing(http::Exchange& exchange, const OpenedFile& directory);

// An error reply of the file routes: drops "Cache-Control",
// "Content-Encoding", "Etag" and "Last-Modified" first ("Content-Range"
// stays, for a 416).
boost::asio::awaitable<void> reply_file_error(http::Exchange& exchange, int status,
                                              std::string_view text);

}  // namespace chat_relay
