/*
 * Checks how directory entries are collected, sorted and turned into an HTML listing. Entries are
 * added one by one and sorted in place, and the document is then made from them in the order they
 * have, either whole by listing_html or in pieces by ListingDocument; both must give the same
 * bytes. Sorting is a separate step for the caller, so a test that expects sorted output calls
 * sort() first. The last test takes single names through the two escaping functions, one for the
 * visible text and one for the link.
 */
#include "website/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace chat_relay {
namespace {

ListingEntries make_entries(const std::vector<std::pair<std::string, bool>>& list) {
  ListingEntries entries;
  // add() can refuse a name, so the result is checked; a dropped entry would otherwise show up
  // only as a puzzling difference later.
  for (const auto& [name, directory] : list) EXPECT_TRUE(entries.add(name, directory));
  return entries;
}

TEST(ListingHtml, SortsEscapesAndLinksTheEntries) {
  ListingEntries entries = make_entries({
      {"b", false},
      {"sub", true},
      {"A", false},
      {".hidden", false},
      {"a&b", false},
      {"x?y", false},
      {"c:d", false},
      {"link", false},  // a link to a directory lists as a file
  });
  entries.sort();
  // Upper case comes before lower case because bytes are compared, not letters. The same name is
  // escaped in two ways: "x?y" stays readable as text but needs %3F in the link, where a bare
  // question mark would start a query.
  EXPECT_EQ(listing_html(entries),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"A\">A</a>\n"
            "<a href=\"a&b\">a&amp;b</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x%3Fy\">x?y</a>\n"
            "</pre>\n");
}

TEST(ListingHtml, EmptyDirectory) {
  EXPECT_EQ(listing_html(ListingEntries{}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n</pre>\n");
}

// The name starting with 0xC3 must come last; compared as signed chars it would be negative and
// come first. The name with a zero byte needs its length given, and it sorts between "a" and "ab"
// because 0 is less than 'b'. The two directories show that the flag moves along with its name.
TEST(ListingSort, ComparesUnsignedBytesAndKeepsEachKind) {
  ListingEntries entries = make_entries({{"\xC3\xA9", false},
                                         {"z", true},
                                         {"Z", false},
                                         {"_", false},
                                         {"a", true},
                                         {"ab", false},
                                         {std::string("a\0b", 3), false}});
  entries.sort();
  std::vector<std::pair<std::string, bool>> sorted;
  for (size_t i = 0; i < entries.size(); ++i) {
    sorted.emplace_back(entries[i].name, entries[i].is_directory);
  }
  EXPECT_EQ(sorted, (std::vector<std::pair<std::string, bool>>{{"Z", false},
                                                               {"_", false},
                                                               {"a", true},
                                                               {std::string("a\0b", 3), false},
                                                               {"ab", false},
                                                               {"z", true},
                                                               {"\xC3\xA9", false}}));
}

TEST(ListingEntries, ManyNamesOfEveryLengthComeBackIntactAndSorted) {
  // Enough bytes for several storage blocks, with names of 1 to 255 bytes
  // landing on every position near a block's end.
  std::vector<std::pair<std::string, bool>> expected;
  ListingEntries entries;
  // A fixed seed gives the same names on every run, and unsigned arithmetic wraps around by
  // definition.
  uint32_t seed = 12345;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1103515245 + 12345;
    std::string name(1 + (seed >> 8) % 255, static_cast<char>('a' + i % 26));
    // The index makes every name unique, so the sorted order is unambiguous.
    name += std::to_string(i);
    ASSERT_TRUE(entries.add(name, i % 3 == 0));
    expected.emplace_back(name, i % 3 == 0);
  }
  // The longest name a slot records, and one past it.
  const std::string longest(ListingEntries::kMaxNameLength, 'L');
  ASSERT_TRUE(entries.add(longest, false));
  expected.emplace_back(longest, false);
  // A refused name must leave the list unchanged, which the comparison of sizes below confirms.
  EXPECT_FALSE(entries.add(longest + "L", false));

  entries.sort();
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].name, expected[i].first) << i;
    ASSERT_EQ(entries[i].is_directory, expected[i].second) << i;
  }
}

TEST(ListingDocument, PiecesAreWholeLinesThatMakeUpTheDocument) {
  ListingEntries entries;
  for (int i = 0; i < 300; ++i) {
    std::string name = "entry \"" + std::to_string(i) + "\" & <more>";
    ASSERT_TRUE(entries.add(name, i % 7 == 0));
  }
  entries.sort();
  const std::string whole = listing_html(entries);
  // A want of 0 must still move forward by a line on each call, or the loop would never finish.
  // SIZE_MAX would overflow any sum of it and a current length.
  for (size_t want : {size_t{0}, size_t{1}, size_t{100}, size_t{4096}, whole.size(), SIZE_MAX}) {
    SCOPED_TRACE(want);
    ListingDocument document(entries);
    // The length is asked for before any piece is made, as a reply needs it for its head.
    EXPECT_EQ(document.length(), whole.size());
    std::string joined, piece;
    int pieces = 0;
    // The cap ends the loop if done() never turns true.
    while (!document.done() && pieces <= 1000) {
      piece.clear();
      document.append_next(piece, want);
      ASSERT_FALSE(piece.empty());
      EXPECT_EQ(piece.back(), '\n');
      // No more than one line past what was asked for (the head is one).
      const size_t last_line = piece.rfind('\n', piece.size() - 2);
      if (pieces > 0 && want > 0 && last_line != std::string::npos) {
        // Everything before the last line must fall short of want, or that line should have waited
        // for the next piece. With want 100 and lines of 60 bytes, two lines are right, as 60 <
        // 100; a third would leave 120 before it. The first piece is exempt because the head spans
        // several lines but is added as one.
        EXPECT_LT(last_line + 1, want);
      }
      joined += piece;
      ++pieces;
    }
    EXPECT_EQ(joined, whole);
  }
}

TEST(ListingNames, ShownNameAndLinkTarget) {
  struct Case {
    std::string name;
    bool directory;
    std::string shown;
    std::string link;
  };
  // Text uses HTML entities, links use percent codes for each byte, so the two-byte é becomes
  // %C3%A9. A colon in a relative link could be read as the end of a scheme, hence the "./" in
  // front. The slash of a directory is added to both forms.
  const Case cases[] = {
      {"plain.txt", false, "plain.txt", "plain.txt"},
      {"a b", false, "a b", "a%20b"},
      {"x?y", false, "x?y", "x%3Fy"},
      {"h#sh", false, "h#sh", "h%23sh"},
      {"100%", false, "100%", "100%25"},
      {"q\"uo'te", false, "q&#34;uo&#39;te", "q%22uo%27te"},
      {"<i>", false, "&lt;i&gt;", "%3Ci%3E"},
      {"caf\xC3\xA9", false, "caf\xC3\xA9", "caf%C3%A9"},
      {"keep-_.~$&+,:;=@", false, "keep-_.~$&amp;+,:;=@", "./keep-_.~$&+,:;=@"},
      {"c:d", true, "c:d/", "./c:d/"},
      {"dir", true, "dir/", "dir/"},
      {"*", false, "*", "*"},
      {"*", true, "*/", "%2A/"},
      {"back\\slash", false, "back\\slash", "back%5Cslash"},
      {"tab\t", false, "tab\t", "tab%09"},
  };
  for (const Case& c : cases) {
    ListingEntry entry{c.name, c.directory};
    std::string shown, link;
    append_shown_name(shown, entry);
    append_link_target(link, entry);
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(link, c.link) << c.name;
  }
}

}  // namespace
}  // namespace chat_relay
