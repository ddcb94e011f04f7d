// Paths that try to leave the web directory, against the real binary:
// traversal, links placed inside, loops of links and huge paths. Nothing
// outside is served and every failed open lets go of what it opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/hostile.hpp"

namespace chat_relay::testing {
namespace {

namespace fs = std::filesystem;

class HostilePaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = ServerProcess::start().release();
    const std::string dir = server_->dir();
    const std::string page = dir + "/page";
    fs::create_directories(page + "/sub");
    fs::create_directories(dir + "/outside");
    write(page + "/index.html", "<p>home</p>\n");
    write(page + "/pub.txt", "public");
    write(page + "/sub/inner.txt", "inner");
    write(dir + "/secret.txt", "TOP SECRET");
    write(dir + "/outside/secret2.txt", "TOP SECRET 2");
    // Links placed inside the web directory are served wherever they point.
    fs::create_symlink("../secret.txt", page + "/link-file");
    fs::create_symlink(fs::absolute(dir + "/secret.txt"), page + "/link-abs");
    fs::create_directory_symlink("../outside", page + "/link-dir");
    fs::create_symlink("loop2", page + "/loop1");
    fs::create_symlink("loop1", page + "/loop2");
    fs::create_symlink("self", page + "/self");
    fs::create_symlink("../nowhere", page + "/dangling");
    fds_before_ = server_->settled_fds();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(server_->running());
    // Every failed open closed what it had opened.
    EXPECT_TRUE(server_->wait_for_fds(fds_before_))
        << server_->open_fds() << " descriptors, " << fds_before_ << " before";
    std::printf("[ figures  ] fds_before=%d fds_after=%d\n", fds_before_, server_->open_fds());
    delete server_;
  }
  static void write(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::optional<HttpResponse> request(std::string_view target) {
    return http_exchange(server_->port(), "GET " + std::string(target) +
                                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  static ServerProcess* server_;
  static int fds_before_;
};
ServerProcess* HostilePaths::server_ = nullptr;
int HostilePaths::fds_before_ = 0;

TEST_F(HostilePaths, NothingOutsideTheWebDirectoryIsServed) {
  struct Case {
    std::string target;
    std::vector<int> statuses;  // any of these
  };
  std::string absolute_secret = fs::absolute(server_->dir() + "/secret.txt").string();
  std::vector<Case> cases = {
      // Raw backslashes are no separators for the file routes; the home
      // page refuses a ".." between them.
      {"/static/..\\secret.txt", {404, 400}},
      {"/static/sub\\..\\..\\secret.txt", {404, 400}},
      {"/a\\..\\..\\secret.txt", {400}},
      {"/static/%2e%2e%5c%2e%2e%5csecret.txt", {404}},
      // Double escaping decodes once, to a name that does not exist.
      {"/static/%252e%252e%252fsecret.txt", {404}},
      {"/static/sub/%252e%252e/%252e%252e/secret.txt", {404}},
      {"/static/.%2e/secret.txt", {404}},
      {"/static/%2e./%2e%2e/secret.txt", {404}},
      // A "/static" segment with escaped slashes goes to the home page.
      {"/static%2f..%2fsecret.txt", {400}},
      // NUL bytes never reach the file system.
      {"/static/secret.txt%00", {500}},
      {"/static/pub.txt%00.html", {500}},
      {"/static/sub%00/inner.txt", {500}},
      // Overlong UTF-8 forms of "." and "/" are just bytes of a name.
      {"/static/%c0%ae%c0%ae/secret.txt", {404}},
      {"/static/..%c0%afsecret.txt", {404}},
      {"/static/%c0%ae%c0%ae%c0%afsecret.txt", {404}},
      {"/static/%e0%80%ae%e0%80%ae/secret.txt", {404}},
      // Absolute paths stay below the root.
      {"/static/%2f" + absolute_secret.substr(1), {404}},
      {"/static/" + absolute_secret, {301}},
      {"/static/%2fetc%2fpasswd", {404}},
      {"http://x/static/%2e%2e/secret.txt", {400, 404}},
      {"../secret.txt", {400, 301}},
      // ".." after a link to a directory outside is taken off by name; the
      // file system never resolves it from the link's target.
      {"/static/link-dir/%2e%2e/secret.txt", {404}},
      {"/static/link-dir/..%2f..%2fsecret.txt", {404}},
      // Loops and dangling links fail like missing files, promptly.
      {"/static/loop1", {404, 500}},
      {"/static/self", {404, 500}},
      {"/static/loop1/x", {404, 500}},
      {"/static/dangling", {404}},
  };
  for (auto& c : cases) {
    auto r = request(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r->status), c.statuses.end())
        << c.target << ": " << r->status << " " << r->body;
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << c.target;
    if (r->status == 500 && c.statuses == std::vector<int>{500}) {
      EXPECT_EQ(r->body, "500 Internal Server Error\n") << c.target;
    }
  }
}

TEST_F(HostilePaths, HugePathsAreCleanedPromptly) {
  // Paths of hundreds of thousands of segments, within the head limit:
  // cleaning them must take linear time and still never climb out.
  auto repeat = [](std::string_view piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
  };
  struct Case {
    std::string target;
    std::vector<int> statuses;
    std::string body;  // when not empty
  };
  std::vector<Case> cases = {
      {"/static/" + repeat("%2e%2e/", 140000) + "secret.txt", {404}, ""},
      {"/static/" + repeat("a/%2e%2e/", 100000) + "pub.txt", {200}, "public"},
      {"/static/" + repeat("a/", 400000) + "pub.txt", {404, 500}, ""},
      {"/" + repeat("a\\..\\", 150000) + "secret.txt", {400}, "invalid URL path\n"},
      {"/static/" + std::string(8000, 'n'), {404, 500}, ""},
  };
  for (auto& c : cases) {
    auto started = Clock::now();
    auto r = request(c.target);
    long ms = elapsed_ms(started);
    ASSERT_TRUE(r) << c.target.substr(0, 40);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r->status), c.statuses.end())
        << c.target.substr(0, 40) << ": " << r->status;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos);
    EXPECT_LT(ms, server_->sanitized() ? 15000 : 3000) << c.target.substr(0, 40);
  }
}

TEST_F(HostilePaths, LinksPlacedInsideAreServedWhereverTheyPoint) {
  struct Case {
    std::string target;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/static/link-file", "TOP SECRET"},
      {"/static/link-abs", "TOP SECRET"},
      {"/static/link-dir/secret2.txt", "TOP SECRET 2"},
      {"/static/pub.txt", "public"},
  };
  for (auto& c : cases) {
    auto r = request(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  auto listing = request("/static/link-dir/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_NE(listing->body.find("<a href=\"secret2.txt\">"), std::string::npos);
}

}  // namespace
}  // namespace chat_relay::testing
