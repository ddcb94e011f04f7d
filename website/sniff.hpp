// Content-type detection from a file's first bytes, for files whose name
// says nothing: the unknown-type sniffing rules browsers use (HTML, XML,
// PDF, PostScript, byte-order marks, image, audio/video and archive
// signatures, then text versus binary). Pure, no I/O.
#pragma once

#include <cstddef>
#include <string_view>

namespace chat_relay {

// At most this many bytes of a file are read to detect its type.
inline constexpr size_t kSniffLength = 512;

// The "Content-Type" value for content starting with `data` (only the first
// kSniffLength bytes are looked at). Data without any of the control bytes
// that mark binary content is "text/plain; charset=utf-8"; nothing matched
// gives "application/octet-stream". The result is a static string.
std::string_view sniff_content_type(std::string_view data);

}  // namespace chat_relay
