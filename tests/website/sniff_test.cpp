#include "website/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace chat_relay {
namespace {

using namespace std::string_literals;

TEST(SniffContentType, SignaturesTextAndBinary) {
  struct Case {
    std::string data;
    std::string type;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  const Case cases[] = {
      // Markup, after leading white space, tag names in any case, and only
      // when a space or ">" ends the tag name.
      {"<!DOCTYPE html><p>", html},
      {" \t\r\n\f<html>", html},
      {"<HtMl lang=en>", html},
      {"<p>hi", html},
      {"<b>", html},
      {"<br>", html},
      {"<!-- c -->", html},
      {"<h1>T</h1>", html},
      {"<pre>x</pre>", text},  // not a listed tag; "<p" must end there
      {"<html", text},         // no byte after the name
      {"<htmlx>", text},
      {"\v<html>", binary},  // vertical tab is no white space here, and binary
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"  <?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", text},  // binary signatures allow no leading space
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks.
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "h\x00"s,
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", text},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00"s, "image/bmp"},
      {"GIF87a...", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\x89PNG\r\n"s, text},  // cut short: no signature, and no control byte
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00isommp41"s,
       "video/mp4"},  // compatible brand
      {"\x00\x00\x00\x10"
       "ftypmp42\x00\x00\x00\x00"s,
       "video/mp4"},  // major brand
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       binary},
      {"\x00\x00\x00\x40"
       "ftypmp42"s,
       binary},  // box longer than the data
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, binary},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      // Text versus binary.
      {"", text},
      {"plain words\n\twith tabs\r\n\f\x1B[0m", text},  // escape is allowed
      {"caf\xC3\xA9", text},
      {"a\x00b"s, binary},
      {"a\x08", binary},
      {"a\x0B", binary},
      {"a\x0E", binary},
      {"a\x1A", binary},
      {"a\x1C", binary},
      {"a\x1F", binary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_content_type(c.data), c.type) << testing::PrintToString(c.data);
  }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string data(kSniffLength, 'a');
  EXPECT_EQ(sniff_content_type(data + std::string(1, '\0')), "text/plain; charset=utf-8");
  data[kSniffLength - 1] = '\0';
  EXPECT_EQ(sniff_content_type(data), "application/octet-stream");
}

}  // namespace
}  // namespace chat_relay
