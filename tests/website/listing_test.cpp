#include "website/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chat_relay {
namespace {

TEST(ListingHtml, SortsEscapesAndLinksTheEntries) {
  std::vector<ListingEntry> entries = {
      {"b", false},   {"sub", true},  {"A", false},    {".hidden", false}, {"a&b", false},
      {"x?y", false}, {"c:d", false}, {"link", false},  // a link to a directory lists as a file
  };
  sort_listing(entries);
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
  EXPECT_EQ(listing_html({}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n</pre>\n");
}

TEST(ListingSort, ComparesUnsignedBytes) {
  std::vector<ListingEntry> entries = {
      {"\xC3\xA9", false}, {"z", false}, {"Z", false}, {"_", false}, {"a", false}};
  sort_listing(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "_", "a", "z", "\xC3\xA9"}));
}

TEST(ListingNames, ShownNameAndLinkTarget) {
  struct Case {
    std::string name;
    bool directory;
    std::string shown;
    std::string link;
  };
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
