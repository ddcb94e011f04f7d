/*
 * Checks how a file extension is turned into a Content-Type and how an extension is cut from a
 * file name. Tables start with built-in types; the text of a host's glob or mime.types file is
 * then fed in as a string, and lookups through type_of show which entries were kept. Built-in
 * entries win over host entries, and a lookup that finds nothing gives nullopt. The last tests
 * cover the process-wide table shared by threads and the extension taken from the last dot.
 */
#include "website/mime_types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace chat_relay {
namespace {

// Copies the found type into an owning string, so a hit compares with a literal and a miss with
// nullopt in the same EXPECT_EQ.
std::optional<std::string> type_of(const MimeTable& table, std::string_view extension) {
  auto t = table.lookup(extension);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

TEST(MimeTableBuiltins, ExactThenLowerCase) {
  MimeTable table;
  EXPECT_EQ(type_of(table, ".css"), "text/css; charset=utf-8");
  EXPECT_EQ(type_of(table, ".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(type_of(table, ".Js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(type_of(table, ".mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(type_of(table, ".wasm"), "application/wasm");
  EXPECT_EQ(type_of(table, ".txt"), std::nullopt);  // not built in
  EXPECT_EQ(type_of(table, ""), std::nullopt);
  EXPECT_EQ(type_of(table, "."), std::nullopt);
  EXPECT_EQ(type_of(table, "css"), std::nullopt);
  // The 501-byte upper-case extension must end as a plain miss, even though the lower-case retry
  // applies to it.
  EXPECT_EQ(type_of(table, "." + std::string(500, 'A')), std::nullopt);
}

TEST(MimeTableHost, GlobsTwoKeepsBuiltinsAndTheHeaviestType) {
  MimeTable table;
  // The final argument true means each line starts with a weight, as in "60:text/x-python:*.py".
  table.add_glob_file(
      "# This file was automatically generated\n"
      "80:text/html:*.html\n"
      "50:application/x-thing:*.css\n"  // a built-in keeps its type
      "60:text/x-python:*.py\n"
      "50:text/x-other-python:*.py\n"  // lighter: ignored
      "50:image/x-photo:*.Photo:cs\n"  // flags after the glob
      "50:text/plain:*.txt\r\n"
      "60:application/x-sharedlib:*.so.[0-9]*\n"  // a wildcard: skipped
      "50:text/x-readme:README\n"                 // not "*.ext"
      "50:application/x-bad type:*.bad\n"         // not a type
      "x:text/plain:*.weight\n"                   // not a weight
      "50:text/plain; charset=latin1:*.inj\n"
      "50:app\r\nX: y:*.crlf\n"
      "50:text/plain:*.\n"
      "50:text/plain\n",
      true);
  EXPECT_EQ(type_of(table, ".html"), "text/html; charset=utf-8");
  EXPECT_EQ(type_of(table, ".css"), "text/css; charset=utf-8");
  // Weights 60 and 50 compete for "*.py", and the 60 line wins. Types under text/ gain the charset
  // suffix.
  EXPECT_EQ(type_of(table, ".py"), "text/x-python; charset=utf-8");
  EXPECT_EQ(type_of(table, ".Photo"), "image/x-photo");
  // The cs flag keeps the glob case-sensitive, so ".photo" does not find "*.Photo".
  EXPECT_EQ(type_of(table, ".photo"), std::nullopt);
  // Found by the lower-case retry; the line ended in "\r\n", so the carriage return must not
  // become part of the extension.
  EXPECT_EQ(type_of(table, ".TXT"), "text/plain; charset=utf-8");
  // These extensions come from lines that must be dropped whole. The ".crlf" entry breaks into
  // "50:app" and "X: y:*.crlf", and neither is a valid weight, type and glob.
  for (std::string_view ext : {".so", ".so.[0-9]*", ".bad", ".weight", ".inj", ".crlf", "."}) {
    EXPECT_EQ(type_of(table, ext), std::nullopt) << ext;
  }
}

TEST(MimeTableHost, UnweightedGlobs) {
  MimeTable table;
  table.add_glob_file(
      "# comment\ntext/x-log:*.log\napplication/x-first:*.dup\n"
      "application/x-second:*.dup\n",
      false);
  EXPECT_EQ(type_of(table, ".log"), "text/x-log; charset=utf-8");
  // Without weights the first line naming an extension wins.
  EXPECT_EQ(type_of(table, ".dup"), "application/x-first");
}

TEST(MimeTableHost, MimeTypesFile) {
  MimeTable table;
  table.add_mime_types_file(
      "# comment line\n"
      "application/1d-interleaved-parityfec\n"
      "text/plain\t\t\t\t\ttxt text  pot\n"
      "text/x-css css\n"  // built-in keeps its type
      "application/x-a  first # trailing comment ext\n"
      "application/x-b  first\n"
      "   image/x-indent  ind\n");
  EXPECT_EQ(type_of(table, ".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(type_of(table, ".pot"), "text/plain; charset=utf-8");
  EXPECT_EQ(type_of(table, ".css"), "text/css; charset=utf-8");
  EXPECT_EQ(type_of(table, ".first"), "application/x-a");
  // Text after "#" is a comment, so its word "ext" registers nothing.
  EXPECT_EQ(type_of(table, ".ext"), std::nullopt);
  EXPECT_EQ(type_of(table, ".ind"), "image/x-indent");
}

TEST(MimeTableConcurrency, FirstLookupsFromManyThreadsShareOneTable) {
  std::vector<const MimeTable*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector that is not resized, so no lock is needed;
    // the joins come before the reads.
    threads.emplace_back([&seen, i] {
      seen[i] = &mime_table();
      (void)seen[i]->lookup(".css");
    });
  }
  for (auto& t : threads) t.join();
  for (const MimeTable* t : seen) EXPECT_EQ(t, seen[0]);
  EXPECT_EQ(type_of(mime_table(), ".css"), "text/css; charset=utf-8");
}

TEST(MimeFileExtension, FromTheLastDot) {
  EXPECT_EQ(file_extension("a.tar.gz"), ".gz");
  EXPECT_EQ(file_extension(".hidden"), ".hidden");
  EXPECT_EQ(file_extension("name."), ".");
  EXPECT_EQ(file_extension("none"), "");
}

}  // namespace
}  // namespace chat_relay
