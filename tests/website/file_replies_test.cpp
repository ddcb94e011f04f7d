// File and listing replies: conditional requests, content types, byte
// ranges, multipart bodies and HEAD, served through the static route.
#include "website/file_replies.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/fake_exchange.hpp"
#include "website/byte_ranges.hpp"
#include "website/listing.hpp"
#include "website/routes.hpp"

namespace chat_relay::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Each digit equals its own offset, so an expected body can be read straight off a range: bytes
// 3-4 are "34".
constexpr std::string_view kTen = "0123456789";
// The length has to be given because the literal holds zero bytes; built from the pointer alone,
// the string would stop after the first eight.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);

// Files written under page/ are fetched under /static/. Apart from a.css they have no extension,
// so their Content-Type has to come from their bytes.
class FileReplies : public WebDirectoryTest {
 protected:
  void SetUp() override {
    WebDirectoryTest::SetUp();
    write_file("page/ten", kTen);
    write_file("page/empty", "");
    write_file("page/doc", "\n  <HTML><body>hi</body></html>");
    write_file("page/image", kPng);
    write_file("page/notes", "just some words\n");
    write_file("page/a.css", "body{}");
  }

  // Runs one request through the static route and returns the finished exchange for inspection.
  // Exactly one head must have gone out whatever the outcome, so a reply that starts twice or not
  // at all fails in whichever test asked for it. The check is an EXPECT because ASSERT only works
  // in functions returning void.
  FakeExchange request(const std::string& target, Headers headers = {},
                       const std::string& method = "GET") {
    FakeExchange ex(method, target, std::move(headers));
    run(StaticFiles(ex, web_root()));
    EXPECT_EQ(ex.heads, 1);
    return ex;
  }
};

TEST_F(FileReplies, WholeFileHeaders) {
  FakeExchange ex = request("/static/ten");
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.body, kTen);
  EXPECT_EQ(ex.content_length, 10u);
  EXPECT_EQ(ex.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(ex.header("Last-Modified"), kModifiedText);
  EXPECT_EQ(ex.header("Content-Type"), "text/plain; charset=utf-8");
  // Content-Range belongs to a 206 with one range or to a 416; on a whole file it would tell the
  // client that it got a part.
  EXPECT_FALSE(ex.header("Content-Range"));
}

TEST_F(FileReplies, HeadGetsTheHeadersOfGetWithoutBody) {
  for (Headers headers :
       {Headers{}, Headers{{"Range", "bytes=0-4"}}, Headers{{"Range", "bytes=0-1,3-4"}}}) {
    FakeExchange get = request("/static/ten", headers);
    FakeExchange head = request("/static/ten", headers, "HEAD");
    EXPECT_EQ(head.status, get.status);
    // This holds for the multipart case too, although each reply draws its own boundary:
    // boundaries have a fixed length, so the total does not depend on which one was drawn.
    EXPECT_EQ(head.content_length, get.content_length);
    EXPECT_EQ(head.body, "");
    // Only the random multipart boundary may differ.
    if (headers.empty() || headers[0].second == "bytes=0-4") {
      EXPECT_EQ(head.head, get.head);
    }
  }
}

TEST_F(FileReplies, ContentTypeFromExtensionOrContent) {
  struct Case {
    std::string file;
    std::string type;
  };
  // "doc" starts with a newline, blanks and an upper-case tag and must still count as HTML, so
  // sniffing skips leading space and ignores case. An empty file has nothing to sniff and falls
  // back to plain text. The bytes of a.css say nothing of CSS, so its type can only come from the
  // name.
  const Case cases[] = {
      {"doc", "text/html; charset=utf-8"},    {"image", "image/png"},
      {"notes", "text/plain; charset=utf-8"}, {"empty", "text/plain; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    FakeExchange ex = request("/static/" + c.file);
    EXPECT_EQ(ex.status, 200) << c.file;
    EXPECT_EQ(ex.header("Content-Type"), c.type) << c.file;
    EXPECT_TRUE(ex.length_matches()) << c.file;
  }
  // An upper-case extension falls back to the lower-case row.
  write_file("page/SHOUT.CSS", "x");
  EXPECT_EQ(request("/static/SHOUT.CSS").header("Content-Type"), "text/css; charset=utf-8");
}

// Sniffing reads the first bytes, so sending has to go back to offset 0 afterwards. The distinct
// start and end of the file show a lost beginning or a cut tail; both replacements are of equal
// length, so the size stays 100000.
TEST_F(FileReplies, SniffingDoesNotEatTheStartOfALargeFile) {
  std::string big(100000, 'z');
  big.replace(0, 6, "<html>");
  big.replace(big.size() - 3, 3, "end");
  write_file("page/big", big);
  FakeExchange ex = request("/static/big");
  EXPECT_EQ(ex.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ex.body.size(), big.size());
  EXPECT_EQ(ex.body, big);
  EXPECT_EQ(ex.file_writes, 1);  // streamed from the file, not from a copy
}

TEST_F(FileReplies, AFifoCannotBeRepositioned) {
  // Opening must not wait for a writer, and a pipe cannot be read from its
  // start again after sniffing.
  ASSERT_EQ(::mkfifo(at("page/pipe").c_str(), 0644), 0);
  // Nothing ever opens the write end, so an open that waited for a writer would hang the test
  // here. The name has no extension, which forces the sniffing that a pipe cannot undo.
  FakeExchange ex = request("/static/pipe");
  EXPECT_EQ(ex.status, 500);
  EXPECT_EQ(ex.body, "seeker can't seek\n");
  EXPECT_FALSE(ex.header("Last-Modified"));
}

TEST_F(FileReplies, SingleRanges) {
  struct Case {
    std::string file;
    std::string range;
    int status;
    std::string body;
    // Empty means that the header must be absent, not that it may hold anything.
    std::optional<std::string> content_range;
  };
  // A suffix counts from the end: "bytes=-3" of ten bytes starts at 10 - 3 = 7 and gives 7-9. An
  // end beyond the file is lowered to 9. "0-5,5-9" asks for 6 + 5 = 11 bytes, more than the file
  // has, so the file goes out whole with 200.
  const Case cases[] = {
      {"ten", "bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"ten", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"ten", "bytes=8-", 206, "89", "bytes 8-9/10"},
      {"ten", "bytes=5-99", 206, "56789", "bytes 5-9/10"},
      {"ten", "bytes=0-5,5-9", 200, "0123456789", std::nullopt},  // more than the file
      {"ten", "bytes=", 200, "0123456789", std::nullopt},
      {"empty", "bytes=100-", 200, "", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeExchange ex = request("/static/" + c.file, {{"Range", c.range}});
    SCOPED_TRACE(c.range);
    EXPECT_EQ(ex.status, c.status);
    EXPECT_EQ(ex.body, c.body);
    EXPECT_TRUE(ex.length_matches());
    EXPECT_EQ(ex.header("Content-Range"), c.content_range);
    EXPECT_EQ(ex.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(ex.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(FileReplies, UnsatisfiableAndMalformedRanges) {
  FakeExchange none = request("/static/ten", {{"Range", "bytes=100-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(none.header("Content-Range"), "bytes */10");
  EXPECT_EQ(none.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(none.header("Last-Modified"));  // error replies drop it

  for (std::string range : {"items=0-4", "bytes=5", "bytes=4-3", "bytes=-"}) {
    FakeExchange bad = request("/static/ten", {{"Range", range}});
    EXPECT_EQ(bad.status, 416) << range;
    EXPECT_EQ(bad.body, "invalid range\n") << range;
    EXPECT_FALSE(bad.header("Content-Range")) << range;
    EXPECT_FALSE(bad.header("Last-Modified")) << range;
  }
}

// Pins the multipart body byte for byte. The last range is a suffix of two, so it has to come out
// as 8-9, and the blank after the first comma must not matter.
TEST_F(FileReplies, SeveralRangesMakeAMultipartBody) {
  FakeExchange ex = request("/static/ten", {{"Range", "bytes=0-1, 3-4,-2"}});
  EXPECT_EQ(ex.status, 206);
  std::optional<std::string> type = ex.header("Content-Type");
  ASSERT_TRUE(type);
  const std::string prefix = "multipart/byteranges; boundary=";
  // Searching backwards from position 0 can only match at the very start, so this is a test for
  // the prefix.
  ASSERT_EQ(type->rfind(prefix, 0), 0u) << *type;
  std::string boundary = type->substr(prefix.size());
  ASSERT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(ex.header("Content-Range"));
  EXPECT_EQ(ex.header("Accept-Ranges"), "bytes");
  const std::string part_type = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  // The first delimiter has no line break before it, while the later ones do, because that break
  // belongs to the delimiter and not to the part's data. The closing delimiter has two more
  // dashes. Every part repeats the type of the file, since the reply's own Content-Type names only
  // the multipart format.
  EXPECT_EQ(ex.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n" + part_type + "01" +
                         "\r\n--" + boundary + "\r\nContent-Range: bytes 3-4/10\r\n" + part_type +
                         "34" + "\r\n--" + boundary + "\r\nContent-Range: bytes 8-9/10\r\n" +
                         part_type + "89" + "\r\n--" + boundary + "--\r\n");
  // The length is announced ahead of the body, so it has to include delimiters and part headers as
  // well as the six data bytes.
  EXPECT_EQ(ex.content_length, ex.body.size());

  // Every reply gets a boundary of its own.
  FakeExchange again = request("/static/ten", {{"Range", "bytes=0-1,3-4"}});
  EXPECT_NE(again.header("Content-Type"), type);
  EXPECT_TRUE(again.length_matches());
}

TEST_F(FileReplies, OverlappingRangesStayInTheirOrder) {
  // The two ranges ask for 5 + 5 = 10 bytes, exactly the size of the file. One byte more would
  // exceed it and turn the reply into a plain 200.
  FakeExchange ex = request("/static/ten", {{"Range", "bytes=2-6,0-4"}});
  EXPECT_EQ(ex.status, 206);
  const size_t second = ex.body.find("Content-Range: bytes 0-4/10\r\n");
  ASSERT_NE(second, std::string::npos);
  // If the part for 2-6 were missing, find would give npos, the largest value, and this would fail
  // as well.
  EXPECT_LT(ex.body.find("Content-Range: bytes 2-6/10\r\n"), second);
  // The blank line before and the line break after the digits pin both ends of the part, so a byte
  // too many or too few is noticed.
  EXPECT_NE(ex.body.find("\r\n\r\n23456\r\n"), std::string::npos);
  EXPECT_NE(ex.body.find("\r\n\r\n01234\r\n"), std::string::npos);
  EXPECT_TRUE(ex.length_matches());
}

// The file must have at least kMaxRanges bytes. Otherwise single-byte ranges at the bound would
// already ask for more than the file holds, and the 200 for that reason would hide the effect of
// the bound.
TEST_F(FileReplies, PastTheRangeBoundTheFileGoesOutWhole) {
  const std::string kilobyte(1000, 'k');
  write_file("page/kb", kilobyte);
  // Joins count copies of item with commas: "0-0" twice gives "bytes=0-0,0-0".
  auto ranges = [](std::string_view item, size_t count) {
    std::string header = "bytes=";
    for (size_t i = 0; i < count; ++i) header.append(i ? "," : "").append(item);
    return header;
  };
  struct Case {
    std::string name;
    Headers headers;
    int status;
    size_t parts;  // of a multipart reply
  };
  const std::string at_bound = ranges("0-0", kMaxRanges);
  const std::string past_bound = ranges("0-0", kMaxRanges + 1);
  // Junk counts as an item. After kMaxRanges - 1 good ranges it is the last one within the bound
  // and makes the header malformed, 416; after kMaxRanges it is one too many, and the header is
  // ignored, 200. A missed If-Range also drops the header, even at the bound.
  const Case cases[] = {
      {"at the bound", {{"Range", at_bound}}, 206, kMaxRanges},
      {"past the bound", {{"Range", past_bound}}, 200, 0},
      {"If-Range met, at the bound",
       {{"Range", at_bound}, {"If-Range", kModifiedText}},
       206,
       kMaxRanges},
      {"If-Range met, past the bound",
       {{"Range", past_bound}, {"If-Range", kModifiedText}},
       200,
       0},
      {"If-Range missed, at the bound", {{"Range", at_bound}, {"If-Range", "\"tag\""}}, 200, 0},
      {"past the bound, none overlaps", {{"Range", ranges("2000-", kMaxRanges + 1)}}, 200, 0},
      {"past the bound, malformed", {{"Range", ranges("0-0", kMaxRanges) + ",junk"}}, 200, 0},
      {"at the bound, none overlaps", {{"Range", ranges("2000-", kMaxRanges)}}, 416, 0},
      {"at the bound, malformed", {{"Range", ranges("0-0", kMaxRanges - 1) + ",junk"}}, 416, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExchange ex = request("/static/kb", c.headers);
    EXPECT_EQ(ex.status, c.status);
    EXPECT_TRUE(ex.length_matches());
    if (c.status == 200) {
      EXPECT_EQ(ex.body, kilobyte);
      EXPECT_EQ(ex.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(ex.header("Accept-Ranges"), "bytes");
      EXPECT_FALSE(ex.header("Content-Range"));
    } else if (c.status == 206) {
      // Counts the parts by their Content-Range lines. The leading line break is the end of the
      // delimiter line, so the first part is found too, and stepping one byte on keeps find from
      // returning the same match for ever.
      size_t parts = 0;
      for (size_t at = 0;
           (at = ex.body.find("\r\nContent-Range: bytes 0-0/1000\r\n", at)) != std::string::npos;
           ++at) {
        ++parts;
      }
      EXPECT_EQ(parts, c.parts);
    }
  }
}

TEST_F(FileReplies, ConditionalRequests) {
  struct Case {
    std::string method;
    Headers headers;
    int status;
  };
  // The first three rows place the file's time at 08:49:37: that second counts as unmodified, the
  // one before as modified. If-Modified-Since is ignored for POST, and a matching If-None-Match
  // gives 304 for GET but 412 for POST. If-Range wants the exact time, so even a later date misses
  // and yields the whole file.
  const Case cases[] = {
      {"GET", {{"If-Modified-Since", kModifiedText}}, 304},
      {"HEAD", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200},
      {"POST", {{"If-Modified-Since", kModifiedText}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-Match", "\"anything\""}}, 412},
      {"GET", {{"If-Match", "*"}}, 200},
      {"PUT", {{"If-Unmodified-Since", "Sat, 05 Nov 1994 00:00:00 GMT"}}, 412},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}, 206},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 07 Nov 1994 00:00:00 GMT"}}, 200},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, 200},
      {"GET", {{"Range", "bytes=junk"}, {"If-Range", "\"tag\""}}, 200},  // range never read
  };
  for (const Case& c : cases) {
    FakeExchange ex = request("/static/ten", c.headers, c.method);
    // Reads the first header, so each case needs at least one.
    SCOPED_TRACE(c.method + " " + c.headers[0].first + ": " + c.headers[0].second);
    EXPECT_EQ(ex.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(ex.body, "");
      // A 304 sends no Content-Length at all, whereas a 412 states a length of zero.
      EXPECT_EQ(ex.content_length, std::nullopt);
      EXPECT_EQ(ex.header("Last-Modified"), kModifiedText);
      EXPECT_FALSE(ex.header("Content-Type"));
    } else if (c.status == 412) {
      EXPECT_EQ(ex.body, "");
      EXPECT_EQ(ex.content_length, 0u);
    } else {
      EXPECT_TRUE(ex.length_matches());
    }
  }
}

// Exactly zero and exactly the first second of year one stand for "no time known". One nanosecond
// more makes either a real time. The suite has a name of its own because googletest does not let
// TEST and TEST_F share one.
TEST(FileRepliesModificationTime, EpochAndYearOneMeanNone) {
  auto seconds = [](time_t s, long ns) {
    struct stat info {};
    info.st_mtim = {s, ns};
    return modification_seconds(info);
  };
  EXPECT_EQ(seconds(0, 0), std::nullopt);
  EXPECT_EQ(seconds(-62135596800, 0), std::nullopt);
  EXPECT_EQ(seconds(-62135596800, 1), -62135596800);
  EXPECT_EQ(seconds(0, 1), 0);
  // One nanosecond before the epoch is stored as -1 s plus 999999999 ns. Rounding toward zero
  // would give 0 here.
  EXPECT_EQ(seconds(-1, 999999999), -1);  // the fraction is dropped, toward the past
  EXPECT_EQ(seconds(784111777, 999999999), 784111777);
}

TEST_F(FileReplies, AFileWithoutModificationTimeHasNoDateConditions) {
  set_modified("page/ten", 0);
  FakeExchange unset = request("/static/ten", {{"If-Modified-Since", kModifiedText}});
  // Read as a date, 1970 would be older than the 1994 in the request and give 304; the 200 shows
  // that the condition was skipped.
  EXPECT_EQ(unset.status, 200);
  EXPECT_FALSE(unset.header("Last-Modified"));
  // A fraction of a second past the epoch is a time, compared in seconds.
  set_modified("page/ten", 0, 500000000);
  FakeExchange ex =
      request("/static/ten", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  // Compared with its fraction, 0.5 would be later than 0 and the answer would be 200.
  EXPECT_EQ(ex.status, 304);
  EXPECT_EQ(ex.header("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(FileReplies, ListingConditionsAndHead) {
  // Writing files into a directory changes its modification time, so it is set here, after SetUp
  // has filled the directory.
  set_modified("page", kModified);
  FakeExchange fresh = request("/static/", {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(fresh.status, 304);
  EXPECT_FALSE(fresh.header("Last-Modified"));  // a listing's 304 has none
  EXPECT_EQ(fresh.body, "");

  // Only If-Modified-Since counts for a listing.
  FakeExchange other = request("/static/", {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}});
  // For a file this If-None-Match would give 304 and this Range 206. A listing passes over both.
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.header("Content-Range"));

  FakeExchange head = request("/static/", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Last-Modified"), kModifiedText);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FileReplies, ALargeListingGoesOutInPiecesWithTheBytesOfTheWholeDocument) {
  // Names that exercise every escaping rule, many times over.
  const std::string kinds[] = {"plain", "a&b", "x?y",      "c:d",  "sp ace",
                               "q\"'",  "<t>", "\xC3\xA9", "100%", "#h"};
  std::vector<std::pair<std::string, bool>> expected_entries;
  make_directory("page/many");
  for (int i = 0; i < 5000; ++i) {
    // The number keeps the names distinct. Directories come at multiples of 97, which shares no
    // factor with 10, so they take turns through all ten kinds of name.
    std::string name = kinds[i % 10] + std::to_string(i);
    if (i % 97 == 0) {
      make_directory("page/many/" + name);
      expected_entries.emplace_back(name, true);
    } else {
      write_file("page/many/" + name, "");
      expected_entries.emplace_back(name, false);
    }
  }
  // The target is resolved from the link's own directory, so the link leads back to the directory
  // being listed.
  ASSERT_EQ(::symlink("../many", at("page/many/~link").c_str()), 0);
  expected_entries.emplace_back("~link", false);  // a link to a directory lists as a file
  // The document as a whole, built the plain way: sorted names, one line each.
  std::sort(expected_entries.begin(), expected_entries.end());
  std::string expected(kListingHead);
  // Uses the same escaping functions as the server, so this test covers order, assembly and
  // cutting into pieces; the escaping itself is pinned by the listing tests.
  for (const auto& [name, directory] : expected_entries) {
    ListingEntry entry{name, directory};
    expected += "<a href=\"";
    append_link_target(expected, entry);
    expected += "\">";
    append_shown_name(expected, entry);
    expected += "</a>\n";
  }
  expected += kListingTail;
  // Guards the checks on writes below: a short document could fit in a few pieces and prove
  // nothing.
  ASSERT_GT(expected.size(), 100000u);

  FakeExchange ex = request("/static/many/");
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.content_length, expected.size());
  // Compared as a bool because EXPECT_EQ would print both documents in full on failure.
  EXPECT_TRUE(ex.body == expected)
      << "the listings differ in length " << ex.body.size() << " and " << expected.size();
  EXPECT_EQ(ex.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(ex.header("Accept-Ranges"));
  // Never the whole document in one write.
  EXPECT_GT(ex.body_writes, 10);
  EXPECT_LT(ex.largest_body_write, 20000u);

  FakeExchange head = request("/static/many/", {}, "HEAD");
  // The length has to be worked out without sending any piece.
  EXPECT_EQ(head.content_length, expected.size());
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace chat_relay::testing
