#include "website/sniff.hpp"

#include <cstdint>

#include "server/chars.hpp"

namespace chat_relay {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

bool is_whitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Control bytes that never occur in text (tab, newline, form feed, carriage
// return and escape are allowed).
bool is_binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char byte_at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// `pattern` at `offset`, where '?' in `pattern` matches any byte.
bool matches_at(std::string_view data, size_t offset, std::string_view pattern) {
  if (data.size() < offset + pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && data[offset + i] != pattern[i]) return false;
  }
  return true;
}

bool starts(std::string_view data, std::string_view prefix) {
  return data.starts_with(prefix);
}

// An HTML tag name compared without regard to ASCII case, followed by a
// byte that ends a tag name (space or '>').
bool html_tag_at(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (chars::ascii_upper(data[i]) != tag[i]) return false;
  }
  unsigned char end = byte_at(data, tag.size());
  return end == ' ' || end == '>';
}

bool is_html(std::string_view data) {
  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kTags) {
    if (html_tag_at(data, tag)) return true;
  }
  return false;
}

// An ISO base media file whose "ftyp" box names an mp4 brand, as the major
// brand or among the compatible ones.
bool is_mp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = (uint32_t{byte_at(data, 0)} << 24) |
                            (uint32_t{byte_at(data, 1)} << 16) | (uint32_t{byte_at(data, 2)} << 8) |
                            uint32_t{byte_at(data, 3)};
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Compatible brands follow the minor version, four bytes each.
  for (size_t at = 16; at < box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Number of bytes of the EBML variable-size integer at `at`: one more for
// every leading zero bit of its first byte, at most eight.
size_t vint_size(std::string_view data, size_t at) {
  unsigned mask = 0x80;
  size_t size = 1;
  while (size < 8 && at + size <= data.size() && (byte_at(data, at) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML document whose DocType element (id 0x42 0x82) within the header's
// first bytes says "webm".
bool is_webm(std::string_view data) {
  if (!starts(data, "\x1A\x45\xDF\xA3")) return false;
  for (size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (byte_at(data, at) != 0x42 || byte_at(data, at + 1) != 0x82) continue;
    size_t value = at + 2;
    if (value >= data.size()) return false;
    value += vint_size(data, value);
    if (value + 4 >= data.size()) return false;
    while (value < data.size() && data[value] == '\0') ++value;  // padding
    if (data.substr(value, 4) == "webm") return true;
  }
  return false;
}

std::string_view image_type(std::string_view data) {
  using namespace std::string_view_literals;
  if (starts(data, "\x00\x00\x01\x00"sv) || starts(data, "\x00\x00\x02\x00"sv)) {
    return "image/x-icon";
  }
  if (starts(data, "BM")) return "image/bmp";
  if (starts(data, "GIF87a") || starts(data, "GIF89a")) return "image/gif";
  if (matches_at(data, 0, "RIFF????WEBPVP")) return "image/webp";
  if (starts(data, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts(data, "\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

std::string_view audio_video_type(std::string_view data) {
  using namespace std::string_view_literals;
  if (matches_at(data, 0, "FORM????AIFF")) return "audio/aiff";
  if (starts(data, "ID3")) return "audio/mpeg";
  if (starts(data, "OggS\x00"sv)) return "application/ogg";
  if (starts(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (matches_at(data, 0, "RIFF????AVI ")) return "video/avi";
  if (matches_at(data, 0, "RIFF????WAVE")) return "audio/wave";
  if (is_mp4(data)) return "video/mp4";
  if (is_webm(data)) return "video/webm";
  // MPEG audio without an ID3 tag is not detected: its frame-sync pattern
  // is too easily met by arbitrary binary data.
  return {};
}

std::string_view archive_type(std::string_view data) {
  using namespace std::string_view_literals;
  if (starts(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(data, "PK\x03\x04")) return "application/zip";
  // The archive format's own signatures ("Rar!" with an exclamation mark),
  // versions 1.5-4 and 5.
  if (starts(data, "Rar!\x1A\x07\x00"sv) || starts(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  return {};
}

}  // namespace

std::string_view sniff_content_type(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  // Markup may be preceded by white space; binary signatures may not.
  size_t first = 0;
  while (first < data.size() && is_whitespace(byte_at(data, first))) ++first;
  std::string_view markup = data.substr(first);
  if (is_html(markup)) return kHtml;
  if (starts(markup, "<?xml")) return "text/xml; charset=utf-8";

  if (starts(data, "%PDF-")) return "application/pdf";
  if (starts(data, "%!PS-Adobe-")) return "application/postscript";
  if (starts(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts(data, "\xEF\xBB\xBF")) return kText;

  if (std::string_view t = image_type(data); !t.empty()) return t;
  if (std::string_view t = audio_video_type(data); !t.empty()) return t;
  if (std::string_view t = archive_type(data); !t.empty()) return t;

  for (size_t i = first; i < data.size(); ++i) {
    if (is_binary_byte(byte_at(data, i))) return kBinary;
  }
  return kText;
}

}  // namespace chat_relay
