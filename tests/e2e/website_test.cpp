// The website routes of the real binary, over raw HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

class WebsiteEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerProcess::start();
    ASSERT_TRUE(server_->running());
    page_ = server_->dir() + "/page";
    fs::create_directory(page_);
    write(page_ + "/ten.txt", "0123456789");
    write(page_ + "/index.html", "<p>home</p>\n");
    fs::create_directory(page_ + "/sub");
    write(page_ + "/sub/b", "b");
    write(page_ + "/sub/a&b", "ab");
    fs::create_directory(page_ + "/sub/dir");
    write(server_->dir() + "/secret.txt", "TOP SECRET");
  }

  static void write(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
    timespec times[2] = {{784111777, 0}, {784111777, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  std::optional<HttpResponse> get(std::string_view target, std::string_view extra = "",
                                  std::string_view method = "GET") {
    return http_get(server_->port(), target, method, extra);
  }

  std::unique_ptr<ServerProcess> server_;
  std::string page_;
};

TEST_F(WebsiteEndToEnd, CountAnswersEveryMethod) {
  for (std::string_view method : {"GET", "POST"}) {
    auto r = get("/count", "", method);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"no\":0}\n");
  }
}

TEST_F(WebsiteEndToEnd, HomePageAndHead) {
  auto r = get("/a/b/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<p>home</p>\n");
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->header("Last-Modified"), kModifiedText);

  auto head = get("/static/ten.txt", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "10");
  EXPECT_EQ(head->header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head->body, "");
}

TEST_F(WebsiteEndToEnd, RangesAndNotModified) {
  auto part = get("/static/ten.txt", "Range: bytes=2-4\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(part->body, "234");

  auto none = get("/static/ten.txt", "Range: bytes=100-\r\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 416);
  EXPECT_EQ(none->header("Content-Range"), "bytes */10");
  EXPECT_EQ(none->body, "invalid range: failed to overlap\n");

  auto cached = get("/static/ten.txt", std::string("If-Modified-Since: ") + kModifiedText + "\r\n");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->header("Last-Modified"), kModifiedText);
  EXPECT_FALSE(cached->header("Content-Type"));
}

TEST_F(WebsiteEndToEnd, MultipartLengthIsExactOnAKeptConnection) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  std::string request = "GET /static/ten.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,8-9\r\n\r\n";
  ASSERT_TRUE(client.send(request));
  auto multi = read_response(client);
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_EQ(multi->header("Content-Type")->rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi->body.find("Content-Range: bytes 8-9/10\r\n"), std::string::npos);
  EXPECT_TRUE(multi->body.ends_with("--\r\n"));
  // A byte too many or too few would garble the next response.
  ASSERT_TRUE(client.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = read_response(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "{\"no\":0}\n");
}

TEST_F(WebsiteEndToEnd, TooManyRangesGetTheWholeFile) {
  // A header of single-byte ranges that together stay within the file: as a
  // multipart reply each would cost a part head many times its one byte.
  const std::string file(200000, 'f');
  write(page_ + "/big.bin", file);
  auto ranges = [](size_t count) {
    std::string header = "Range: bytes=0-0";
    for (size_t i = 1; i < count; ++i) header += ",0-0";
    return header + "\r\n";
  };
  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send("GET /static/big.bin HTTP/1.1\r\nHost: x\r\n" + ranges(file.size()) + "\r\n"));
  auto whole = read_response(client);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Length"), std::to_string(file.size()));
  EXPECT_FALSE(whole->header("Content-Range"));
  EXPECT_TRUE(whole->body == file);

  // Within the bound the same ranges still make a multipart reply.
  ASSERT_TRUE(client.send("GET /static/big.bin HTTP/1.1\r\nHost: x\r\n" + ranges(100) + "\r\n"));
  auto multi = read_response(client);
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_EQ(multi->header("Content-Type")->rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_TRUE(multi->body.ends_with("--\r\n"));
  ASSERT_TRUE(client.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = read_response(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "{\"no\":0}\n");
}

TEST_F(WebsiteEndToEnd, ALargeListingIsExactOnAKeptConnection) {
  const std::string dir = page_ + "/many";
  fs::create_directory(dir);
  constexpr int kEntries = 5000;
  for (int i = 0; i < kEntries; ++i) {
    std::ofstream(dir + "/f&" + std::to_string(100000 + i));
  }
  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /static/many/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto listing = read_response(client);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->header("Content-Length"), std::to_string(listing->body.size()));
  EXPECT_FALSE(listing->header("Transfer-Encoding"));
  // Every line in order, the document closed.
  std::string expected =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = std::to_string(100000 + i);
    expected += "<a href=\"f&" + name + "\">f&amp;" + name + "</a>\n";
  }
  expected += "</pre>\n";
  EXPECT_TRUE(listing->body == expected)
      << listing->body.size() << " bytes, not " << expected.size();
  // A byte too many or too few would garble the next response.
  ASSERT_TRUE(client.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = read_response(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
}

TEST_F(WebsiteEndToEnd, ListingAndDirectoryRedirect) {
  auto r = get("/static/sub/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a&b\">a&amp;b</a>\n<a href=\"b\">b</a>\n<a href=\"dir/\">dir/</a>\n"
            "</pre>\n");
  auto redirect = get("/static/sub?x=1");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->header("Location"), "sub/?x=1");
}

TEST_F(WebsiteEndToEnd, TraversalStaysInsideTheWebDirectory) {
  for (std::string_view target :
       {"/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt", "/static/%2e%2e%2fsecret.txt",
        "/static/sub/%2E%2E/%2e%2e/secret.txt", "/static/%252e%252e/secret.txt",
        "/static/..%5csecret.txt"}) {
    auto r = get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << target;
  }
  // The home page refuses a ".." that hides behind an escaped separator.
  auto home = get("/x%2f..%2fsecret.txt");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 400);
  EXPECT_EQ(home->body, "invalid URL path\n");
}

}  // namespace
}  // namespace chat_relay::testing
