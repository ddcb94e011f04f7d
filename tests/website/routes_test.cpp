// The website's route table driven through an in-memory exchange against a
// web directory built in a temporary directory.
#include "website/routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/server/fake_exchange.hpp"

namespace chat_relay::testing {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kIndex = "<!doctype html><title>home</title>\n";

// Fixture that builds the route table over a temporary web root and calls the handlers directly,
// without a server or pattern matching. A test fills the tree, picks a handler with route, runs it
// on a FakeExchange through serve or get, and inspects the recorded reply. Because matching is
// bypassed, a test can hand a handler a path that it would not normally receive.
class WebsiteRoutes : public WebDirectoryTest {
 protected:
  // The base set-up runs first because web_root() is read on the next line. The lambda captures
  // this and reads count_ on each call, so a test may change the count after the routes exist.
  void SetUp() override {
    WebDirectoryTest::SetUp();
    routes_ = website_routes({web_root(), [this] { return count_; }});
  }

  // The handler the route table holds for `pattern`.
  http::Handler route(std::string_view pattern) const {
    for (const http::Route& r : routes_) {
      if (r.pattern == pattern) return r.handler;
    }
    // ADD_FAILURE records the failure and carries on, which lets it be used here; the fatal FAIL()
    // works only in functions returning void.
    ADD_FAILURE() << "no route " << pattern;
    return nullptr;
  }
  http::Handler home_page() const { return route("/"); }
  http::Handler static_files() const { return route("/static/"); }

  // The tree most cases need: files whose names need escaping, a hidden
  // file, a directory, a link to it, and a secret next to the web root that
  // must stay out of reach.
  void build_site() {
    write_file("page/a.css", "body{}");
    write_file("page/a&b", "amp");
    write_file("page/x?y", "question");
    write_file("page/c:d", "colon");
    write_file("page/.hidden", "dot");
    make_directory("page/sub");
    write_file("page/sub/inner.txt", "inner");
    // Set after inner.txt is written, since creating an entry changes its directory's modification
    // time.
    set_modified("page/sub", kModified);
    // A relative link target is resolved from the directory holding the link, so this one means
    // page/sub, and "../outside" below means the sibling of page.
    std::filesystem::create_directory_symlink("sub", at("page/link"));
    make_directory("outside");
    write_file("outside/secret.txt", "TOP SECRET");
    std::filesystem::create_directory_symlink("../outside", at("page/out"));
    // Must stay last: each entry added to page would replace the time that the listing test
    // expects in Last-Modified.
    set_modified("page", kModified);
  }

  // Runs one request to completion and hands back the exchange with the recorded reply. `decoded`
  // supplies the decoded path separately, for paths that the target itself cannot express.
  static FakeExchange serve(http::Handler handler, const std::string& method,
                            const std::string& target, Headers headers = {},
                            std::optional<std::string> decoded = std::nullopt) {
    FakeExchange ex(method, target, std::move(headers), std::move(decoded));
    run(handler(ex));
    // A handler must send exactly one response head, whether it succeeds, redirects or fails.
    EXPECT_EQ(ex.heads, 1) << target;
    return ex;
  }

  static FakeExchange get(http::Handler handler, const std::string& target) {
    return serve(handler, "GET", target);
  }

  // The error body is the text plus a newline. Last-Modified must be missing, so that an error
  // never carries the validator of a file.
  static void expect_error(const FakeExchange& ex, int status, const std::string& text) {
    EXPECT_EQ(ex.status, status);
    EXPECT_EQ(ex.body, text + "\n");
    EXPECT_EQ(ex.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ex.header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(ex.header("Last-Modified"));
  }

  static void expect_redirect(const FakeExchange& ex, const std::string& location) {
    EXPECT_EQ(ex.status, 301);
    EXPECT_EQ(ex.header("Location"), location);
    EXPECT_EQ(ex.body, "");
  }

  std::vector<http::Route> routes_;
  // Read by the /count handler through the lambda given in SetUp.
  size_t count_ = 0;
};

TEST_F(WebsiteRoutes, HomePageServesIndexForEveryPathAndMethod) {
  write_file("page/index.html", kIndex);
  // "/static-ish" lacks the slash of the "/static/" prefix, so it is an ordinary home page path.
  for (std::string target : {"/", "/about", "/a/b/", "/x?y=1", "/static-ish"}) {
    for (std::string method : {"GET", "POST", "HEAD"}) {
      FakeExchange ex = serve(home_page(), method, target);
      EXPECT_EQ(ex.status, 200) << method << " " << target;
      // HEAD has an empty body, yet the content length checked next is still the full size of the
      // index.
      EXPECT_EQ(ex.body, method == "HEAD" ? "" : std::string(kIndex));
      EXPECT_EQ(ex.content_length, kIndex.size());
      EXPECT_EQ(ex.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(ex.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(ex.header("Last-Modified"), kModifiedText);
    }
  }
}

TEST_F(WebsiteRoutes, IndexHtmlPathsRedirectToTheDirectory) {
  write_file("page/index.html", kIndex);
  struct Case {
    http::Handler handler;
    std::string target;
    std::string location;
  };
  // The location is relative, so "/x/index.html" leads to "/x/". A query is carried over, but a
  // bare "?" with nothing after it is dropped.
  const Case cases[] = {
      {home_page(), "/index.html", "./"},
      {home_page(), "/x/index.html?a=1", "./?a=1"},
      {home_page(), "/x/index.html?", "./"},
      {static_files(), "/static/index.html", "./"},
      {static_files(), "/static/no/such/index.html?a=1", "./?a=1"},  // exists or not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    expect_redirect(get(c.handler, c.target), c.location);
  }
}

TEST_F(WebsiteRoutes, HomePageRejectsDotDotSegmentsOfTheDecodedPath) {
  write_file("page/index.html", kIndex);
  for (std::string decoded : {"/a/../b", "/..", "/a\\..\\b", "/a\\.."}) {
    // The target stays "/x" while the handler sees the decoded path from the table, so the check
    // is shown to act on the decoded form.
    FakeExchange ex = serve(home_page(), "GET", "/x", {}, decoded);
    SCOPED_TRACE(decoded);
    expect_error(ex, 400, "invalid URL path");
  }
  // Dots inside a longer segment are harmless: neither "a..b" nor "..." is a ".." segment.
  EXPECT_EQ(serve(home_page(), "GET", "/x", {}, "/a..b/...").status, 200);
}

TEST_F(WebsiteRoutes, HomePageOpenFailures) {
  // No index file.
  expect_error(get(home_page(), "/"), 404, "404 page not found");
  // No web directory at all.
  std::filesystem::remove(at("page"));
  // The directory could be removed with a plain remove, which takes empty directories only,
  // because this test has written nothing into it.
  expect_error(get(home_page(), "/"), 404, "404 page not found");
  // The web directory is a file: its leading part is no directory.
  write_file("page", "not a directory");
  expect_error(get(home_page(), "/"), 404, "404 page not found");
}

TEST_F(WebsiteRoutes, HomePageIndexThatIsADirectory) {
  make_directory("page/index.html");
  write_file("page/index.html/x", "x");
  // The opened directory is page/index.html, but the redirect is built from the last element of
  // the request path, here "about".
  expect_redirect(get(home_page(), "/about"), "about/");
  FakeExchange listing = get(home_page(), "/about/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"x\">x</a>\n"), std::string::npos);
  // The index rule applies again inside the directory named index.html, so its own index.html
  // replaces the listing.
  write_file("page/index.html/index.html", "inner index");
  EXPECT_EQ(get(home_page(), "/").body, "inner index");
}

TEST_F(WebsiteRoutes, StaticListingShowsTheDirectory) {
  build_site();
  FakeExchange ex = get(static_files(), "/static/");
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ex.header("Last-Modified"), kModifiedText);
  EXPECT_FALSE(ex.header("Accept-Ranges"));
  // Names come in byte order, so "a&b" (0x26) precedes "a.css" (0x2E). A real directory gets a
  // trailing "/", while links to directories do not. "?" is escaped because it would begin a
  // query, and "./" goes before "c:d" because a relative URL starting with "c:" would be read as
  // having a scheme. "&" is escaped in the visible text but kept in the href.
  EXPECT_EQ(ex.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a&b\">a&amp;b</a>\n"
            "<a href=\"a.css\">a.css</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"out\">out</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x%3Fy\">x?y</a>\n"
            "</pre>\n");

  // With page/index.html the directory is that file, not a listing.
  write_file("page/index.html", kIndex);
  EXPECT_EQ(get(static_files(), "/static/").body, kIndex);
  // A directory without index under a link to it lists the target.
  FakeExchange sub = get(static_files(), "/static/link/");
  EXPECT_EQ(sub.status, 200);
  EXPECT_NE(sub.body.find("<a href=\"inner.txt\">inner.txt</a>"), std::string::npos);
}

TEST_F(WebsiteRoutes, StaticCanonicalRedirects) {
  build_site();
  // Relative to "/static/sub", "sub/" resolves to "/static/sub/"; the slash makes the relative
  // links of the listing resolve inside the directory.
  expect_redirect(get(static_files(), "/static/sub"), "sub/");
  expect_redirect(get(static_files(), "/static/sub?q=1"), "sub/?q=1");
  expect_redirect(get(static_files(), "/static/link"), "link/");
  // A file must not end in "/". From "/static/a.css/" the location "../a.css" resolves to
  // "/static/a.css".
  expect_redirect(get(static_files(), "/static/a.css/"), "../a.css");
  expect_redirect(get(static_files(), "/static/sub/inner.txt/?v=2"), "../inner.txt?v=2");
  // The root itself as a regular file cannot end in "/" legitimately.
  std::filesystem::remove_all(at("page"));
  write_file("page", "file");
  FakeExchange ex = get(static_files(), "/static/");
  expect_error(ex, 500, "http: attempting to traverse a non-directory");
}

TEST_F(WebsiteRoutes, StaticServesFilesByNameAndType) {
  build_site();
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  // The "%3F" is needed to reach the file "x?y", since a bare "?" would start the query. Names
  // such as "a&b" have no dot and so no extension to look up, and they are still expected to get a
  // type that fits their text.
  const Case cases[] = {
      {"/static/a.css", "body{}", "text/css; charset=utf-8"},
      {"/static/.hidden", "dot", "text/plain; charset=utf-8"},
      {"/static/a&b", "amp", "text/plain; charset=utf-8"},
      {"/static/x%3Fy", "question", "text/plain; charset=utf-8"},
      {"/static/c:d", "colon", "text/plain; charset=utf-8"},
      {"/static/sub/inner.txt", "inner", "text/plain; charset=utf-8"},
      {"/static/link/inner.txt", "inner", "text/plain; charset=utf-8"},
      // A link placed inside the root is followed wherever it points.
      {"/static/out/secret.txt", "TOP SECRET", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    FakeExchange ex = get(static_files(), c.target);
    EXPECT_EQ(ex.status, 200) << c.target;
    EXPECT_EQ(ex.body, c.body) << c.target;
    EXPECT_EQ(ex.header("Content-Type"), c.type) << c.target;
    EXPECT_TRUE(ex.length_matches()) << c.target;
  }
}

TEST_F(WebsiteRoutes, StaticTraversalAttemptsStayInsideTheRoot) {
  build_site();
  // Removes the link itself and not its target, so the secret still exists and no permitted route
  // to it remains.
  std::filesystem::remove(at("page/out"));
  struct Case {
    std::string target;                  // as sent
    std::optional<std::string> decoded;  // when it cannot be written as sent
  };
  // In the first row the decoded rest is "/../outside/secret.txt". The ".." is dropped at the
  // root, which leaves page/outside/secret.txt, and no such file exists. The last two rows supply
  // literal dots through the decoded path instead.
  const Case cases[] = {
      {"/static/%2e%2e/outside/secret.txt", {}},
      {"/static/%2E%2E/%2e%2e/outside/secret.txt", {}},
      {"/static/sub/%2e%2e/%2e%2e/outside/secret.txt", {}},
      {"/static/..%2foutside%2fsecret.txt", {}},
      {"/static/%252e%252e/outside/secret.txt", {}},    // escaped twice: a literal name
      {"/static/..%5coutside%5csecret.txt", {}},        // a backslash is a name byte here
      {"/static/%c0%ae%c0%ae/outside/secret.txt", {}},  // overlong ".": no dot
      {"/static/x", "/static/../outside/secret.txt"},
      {"/static/x", "/static//../../outside/secret.txt"},
  };
  for (const Case& c : cases) {
    FakeExchange ex = serve(static_files(), "GET", c.target, {}, c.decoded);
    SCOPED_TRACE(c.target);
    expect_error(ex, 404, "404 page not found");
  }
  // ".." removal is lexical and stays under the root: this one is a file.
  EXPECT_EQ(get(static_files(), "/static/%2e%2e/a.css").body, "body{}");
}

TEST_F(WebsiteRoutes, StaticOpenFailureTable) {
  build_site();
  // The link points to itself, so opening it fails with too many links, which is reported as 500
  // and not as a missing file.
  std::filesystem::create_symlink("loop", at("page/loop"));
  write_file("page/secret", "private");
  ::chmod(at("page/secret").c_str(), 0);
  struct Case {
    std::string target;
    std::optional<std::string> decoded;
    int status;
    std::string text;
  };
  // A failure counts as 404 when the path is missing or when a leading part is a regular file;
  // other failures give 500. That is why the 5000-byte name gives 500 directly under /static/ but
  // 404 below a.css, where the file in front decides. The s suffix keeps the zero byte in the
  // decoded path, which a plain literal would cut off.
  std::vector<Case> cases = {
      {"/static/missing", {}, 404, "404 page not found"},
      {"/static/sub/missing/deeper", {}, 404, "404 page not found"},
      {"/static/a.css/x", {}, 404, "404 page not found"},  // a leading part is a file
      {"/static/a.css/x/y/z", {}, 404, "404 page not found"},
      {"/static/loop", {}, 500, "500 Internal Server Error"},    // too many links
      {"/static/loop/x", {}, 500, "500 Internal Server Error"},  // that part cannot be inspected
      {"/static/a%00b", {}, 500, "500 Internal Server Error"},
      {"/static/x", "/static/a.css\0/x"s, 500, "500 Internal Server Error"},
      {"/static/" + std::string(5000, 'n'), {}, 500, "500 Internal Server Error"},
      {"/static/a.css/" + std::string(5000, 'n'), {}, 404, "404 page not found"},
  };
  // Root may read a file whatever its mode bits, so the 403 can be expected only for other users.
  if (::geteuid() != 0) cases.push_back({"/static/secret", {}, 403, "403 Forbidden"});
  for (const Case& c : cases) {
    FakeExchange ex = serve(static_files(), "GET", c.target, {}, c.decoded);
    // Cuts the 5000-byte targets down to a readable trace.
    SCOPED_TRACE(c.target.substr(0, 40));
    expect_error(ex, c.status, c.text);
  }
}

TEST_F(WebsiteRoutes, StaticNeedsThePrefixInBothPathForms) {
  build_site();
  // A second escaped form that lacks the prefix: the not-found reply.
  FakeExchange ex = serve(static_files(), "GET", "/static%2Fa.css");
  expect_error(ex, 404, "404 page not found");
  FakeExchange other = serve(static_files(), "GET", "/elsewhere", {}, "/elsewhere");
  expect_error(other, 404, "404 page not found");
  // An escape inside the rest is fine.
  EXPECT_EQ(get(static_files(), "/static/%61.css").body, "body{}");
}

TEST_F(WebsiteRoutes, MissingWebDirectoryAnswersEveryFileRoute) {
  FakeExchange listing = get(static_files(), "/static/");
  EXPECT_EQ(listing.status, 200);  // "page" exists but is empty: an empty listing
  // Succeeds because page is still empty here; the same routes must now report not found.
  std::filesystem::remove(at("page"));
  expect_error(get(static_files(), "/static/"), 404, "404 page not found");
  expect_error(get(static_files(), "/static/a.css"), 404, "404 page not found");
  expect_error(get(home_page(), "/"), 404, "404 page not found");
}

TEST_F(WebsiteRoutes, CountReportsTheNumberGivenAtEachRequestForEveryMethod) {
  for (std::string method : {"GET", "POST", "DELETE"}) {
    FakeExchange ex(method, "/count?x=1", {{"Accept", "text/html"}});
    // The query, the method and the Accept header do not influence the JSON reply.
    run(route("/count")(ex));
    EXPECT_EQ(ex.status, 200);
    EXPECT_EQ(ex.header("Content-Type"), "application/json");
    EXPECT_EQ(ex.body, "{\"no\":0}\n");
    EXPECT_TRUE(ex.length_matches());
  }
  // The route table is not rebuilt, so the next reply shows that the number is fetched for each
  // request.
  count_ = 2;
  FakeExchange two("GET", "/count");
  run(route("/count")(two));
  EXPECT_EQ(two.body, "{\"no\":2}\n");
  count_ = SIZE_MAX;  // the widest number still fits the reply's buffer
  FakeExchange widest("GET", "/count");
  run(route("/count")(widest));
  // This is 2^64 - 1, so the expected text holds where size_t has 64 bits.
  EXPECT_EQ(widest.body, "{\"no\":18446744073709551615}\n");
  EXPECT_TRUE(widest.length_matches());
}

}  // namespace
}  // namespace chat_relay::testing
