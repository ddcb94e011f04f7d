/*
 * Checks the steps that turn a request path into a file path below the web root, and the building
 * of redirect targets. strip_static_prefix removes "/static" from the decoded path after checking
 * the form as sent, and WebPath cleans the rest and joins it to the root. Cleaning works on text
 * alone, without touching the file system, and ".." can never climb above the root. The tables
 * therefore concentrate on dots, repeated slashes, zero bytes and escapes that must not be decoded
 * twice.
 */
#include "website/static_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace chat_relay {
namespace {

using namespace std::string_literals;

TEST(StaticPathStrip, PrefixOfTheDecodedAndTheEscapedForm) {
  struct Case {
    std::string decoded;
    std::string raw;
    std::optional<std::string> request_path;
  };
  // The result keeps one leading slash: "/static/app.js" gives "/app.js", and "/static//x" gives
  // "/x" and not "//x". When the form as sent differs from the standard escaping of the decoded
  // path, it must carry the prefix too.
  const Case cases[] = {
      {"/static/app.js", "/static/app.js", "/app.js"},
      {"/static/", "/static/", "/"},
      {"/static//x", "/static//x", "/x"},        // a "/" already in front stays alone
      {"/static/a b", "/static/a%20b", "/a b"},  // standard escaping: no second form
      {"/static/A", "/static/%41", "/A"},        // a second form, with the prefix
      {"/static/../x", "/static/%2e%2e/x", "/../x"},
      {"/static/a", "/static%2Fa", std::nullopt},  // second form lacks the prefix
      {"/static/a", "/st%61tic/a", std::nullopt},
      {"/static", "/static", std::nullopt},
      {"/statics/x", "/statics/x", std::nullopt},
      {"/Static/x", "/Static/x", std::nullopt},
      {"/x/static/y", "/x/static/y", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = strip_static_prefix(c.decoded, c.raw);
    std::optional<std::string> as_string;
    // Copies a hit so both sides of the comparison have the same type; a refusal stays nullopt.
    if (got) as_string = std::string(*got);
    EXPECT_EQ(as_string, c.request_path) << c.raw;
  }
}

TEST(StaticPathStrip, StandardEscapingIsExact) {
  // True when escaping the second argument in the standard way gives exactly the first. Reserved
  // characters such as "$" and "&" stay bare, while "?" and "%" must be escaped.
  EXPECT_TRUE(is_standard_escaping("/a%20b/%3F%25$&+,:;=@-_.~", "/a b/?%$&+,:;=@-_.~"));
  EXPECT_TRUE(is_standard_escaping("/caf%C3%A9", "/caf\xC3\xA9"));
  EXPECT_FALSE(is_standard_escaping("/caf%c3%a9", "/caf\xC3\xA9"));  // lower-case hex
  EXPECT_FALSE(is_standard_escaping("/%61", "/a"));
  EXPECT_FALSE(is_standard_escaping("/a b", "/a b"));
  // A "%" with too few hex digits after it is refused without reading past the end.
  EXPECT_FALSE(is_standard_escaping("/a%2", "/a%"));
  EXPECT_FALSE(is_standard_escaping("/ab", "/a"));
  EXPECT_FALSE(is_standard_escaping("/a", "/ab"));
}

TEST(StaticPathDotDot, SegmentsSplitBySlashOrBackslash) {
  for (std::string p :
       {"/..", "/../x", "/a/../b", "/a/..", "/a\\..\\b", "/a\\..", "..", "\\..", "/a/..\\b"}) {
    EXPECT_TRUE(has_dot_dot_segment(p)) << p;
  }
  // "/%2e%2e" does not count, because the function expects a decoded path and does no decoding
  // itself.
  for (std::string p : {"/", "/a..b", "/...", "/.", "/..a", "/a/.../b", "/%2e%2e", "/. ."}) {
    EXPECT_FALSE(has_dot_dot_segment(p)) << p;
  }
}

TEST(StaticPathBase, LastElement) {
  struct Case {
    std::string path, base;
  };
  // Trailing slashes are ignored, an empty path gives "." and a path of slashes gives "/". Dot
  // segments are returned as they stand, since nothing is cleaned here.
  const Case cases[] = {
      {"", "."},    {"/", "/"},       {"///", "/"},
      {"/a", "a"},  {"/a/b/", "b"},   {"/a.css/", "a.css"},
      {"/./", "."}, {"/x/../", ".."}, {"a", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_base(c.path), c.base) << c.path;
}

TEST(StaticPathClean, StaysUnderTheRoot) {
  struct Case {
    std::string request_path;
    std::string joined;
  };
  const Case cases[] = {
      {"/", "page"},
      {"", "page"},
      {"/a.css", "page/a.css"},
      {"/sub/", "page/sub"},
      {"//a///b//", "page/a/b"},
      {"/./a/./b/.", "page/a/b"},
      {"/a/../b", "page/b"},
      {"/a/b/../../c", "page/c"},
      {"/..", "page"},
      {"/../../../etc/passwd", "page/etc/passwd"},
      {"/a/../../..//x", "page/x"},
      {"/../page/../x", "page/x"},
      {"/...", "page/..."},
      {"/..a/a..", "page/..a/a.."},
      {"/%2e%2e/x", "page/%2e%2e/x"},                      // escapes were decoded once already
      {"/a\\..\\b", "page/a\\..\\b"},                      // a backslash is a name byte
      {"/\xC0\xAE\xC0\xAE/x", "page/\xC0\xAE\xC0\xAE/x"},  // overlong "." is no dot
      {"/a\0b"s, "page/a\0b"s},
  };
  for (const Case& c : cases) {
    // For "/a/../../..//x", the first ".." removes "a", the next two find nothing left to remove,
    // the empty segment is skipped, and "page/x" remains.
    WebPath path("page", c.request_path);
    EXPECT_EQ(path.view(), c.joined) << c.request_path;
    // The terminator is checked at the view's length because a path may contain a zero byte, as
    // "/a\0b" does, where a C string comparison would stop early.
    EXPECT_EQ(path.c_str()[path.view().size()], '\0');
  }
}

TEST(StaticPathClean, NameAndIndexSegment) {
  WebPath path("page", "/sub/");
  EXPECT_EQ(path.name(), "sub");
  path.append_segment(kIndexFileName);
  EXPECT_EQ(path.view(), "page/sub/index.html");
  EXPECT_STREQ(path.c_str(), "page/sub/index.html");
  EXPECT_EQ(path.name(), "index.html");
  // With no segments left, the name is that of the root itself.
  EXPECT_EQ(WebPath("page", "/").name(), "page");
}

TEST(StaticPathClean, PathsLongerThanTheInlineBufferMoveToTheHeap) {
  std::string segment(1000, 'x');
  std::string request;
  for (int i = 0; i < 6; ++i) request += "/" + segment;
  // Cancels the sixth segment, so five remain: 4 + 5 * 1001 + 2 = 5011 bytes in the result.
  request += "/../y";
  WebPath path("page", request);
  std::string expected = "page";
  for (int i = 0; i < 5; ++i) expected += "/" + segment;
  expected += "/y";
  EXPECT_EQ(path.view(), expected);
  EXPECT_EQ(std::string(path.c_str()), expected);
  // Appending to a path that is already long must keep the earlier content and the terminator.
  path.append_segment("index.html");
  EXPECT_EQ(std::string(path.c_str()), expected + "/index.html");
}

TEST(StaticPathRedirect, LocationEscapesControlBytesAndAddsTheQuery) {
  EXPECT_EQ(redirect_location("./", ""), "./");
  EXPECT_EQ(redirect_location("./", "a=1"), "./?a=1");
  EXPECT_EQ(redirect_location("../a b\xC3\xA9", "x"), "../a b\xC3\xA9?x");
  // Escaping CR and LF keeps a file name from ending the Location header and starting a new one;
  // the space and bytes above 0x7F pass unchanged.
  EXPECT_EQ(redirect_location("evil\r\nSet-Cookie: x/", ""), "evil%0D%0ASet-Cookie: x/");
  EXPECT_EQ(redirect_location("a\x7F\t/", ""), "a%7F%09/");
}

}  // namespace
}  // namespace chat_relay
