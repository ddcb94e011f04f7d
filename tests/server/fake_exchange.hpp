// An in-memory Exchange for driving the website handlers without sockets,
// and a temporary web directory to serve from.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http_parser.hpp"
#include "server/http_types.hpp"

namespace chat_relay::testing {

namespace asio = boost::asio;

// Records what a handler writes. Like the real server, it sends no body
// bytes for HEAD (and for 304), but counts them.
class FakeExchange final : public http::Exchange {
 public:
  // `target` is split into path and query and the path percent-decoded;
  // `decoded` overrides the decoded path (for paths no client could send).
  FakeExchange(std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {},
               std::optional<std::string> decoded = std::nullopt)
      : method_(std::move(method)),
        target_(std::move(target)),
        header_storage_(std::move(headers)) {
    size_t q = target_.find('?');
    raw_path_ = target_.substr(0, q);
    if (q != std::string::npos) query_ = target_.substr(q + 1);
    if (decoded) {
      path_ = *decoded;
    } else {
      EXPECT_TRUE(http::percent_decode(raw_path_, path_)) << target_;
    }
    for (auto& [name, value] : header_storage_) header_views_.push_back({name, value});
    request_.method = method_;
    request_.target = target_;
    request_.raw_path = raw_path_;
    request_.path = path_;
    request_.query = query_;
    request_.has_query = q != std::string::npos;
    request_.headers = header_views_;
    request_.remote_address = "127.0.0.1:5555";
  }

  const http::Request& request() const override { return request_; }
  http::ResponseHeaders& headers() override { return headers_; }

  asio::awaitable<std::error_code> write_head(int status_code,
                                              std::optional<uint64_t> length) override {
    ++heads;
    if (heads > 1) co_return std::make_error_code(std::errc::operation_not_permitted);
    status = status_code;
    content_length = length;
    head = std::string(headers_.block());
    co_return std::error_code{};
  }

  asio::awaitable<std::error_code> write_body(std::string_view data) override {
    EXPECT_EQ(heads, 1) << "body before head";
    offered += data.size();
    ++body_writes;
    largest_body_write = std::max(largest_body_write, data.size());
    if (body_allowed()) body.append(data);
    co_return std::error_code{};
  }

  asio::awaitable<std::error_code> write_file(int fd, uint64_t offset, uint64_t length) override {
    EXPECT_EQ(heads, 1) << "file before head";
    offered += length;
    ++file_writes;
    if (!body_allowed()) co_return std::error_code{};
    std::string chunk(length, '\0');
    size_t have = 0;
    while (have < length) {
      ssize_t n =
          ::pread(fd, chunk.data() + have, length - have, static_cast<off_t>(offset + have));
      if (n <= 0) co_return std::make_error_code(std::errc::io_error);
      have += static_cast<size_t>(n);
    }
    body.append(chunk);
    co_return std::error_code{};
  }

  std::optional<http::TakenConnection> take_connection() override { return std::nullopt; }

  // A header of the head as sent.
  std::optional<std::string> header(std::string_view name) const {
    http::ResponseHeaders copy;
    // The block is "Name: value\r\n" lines; re-add them to look one up.
    std::string_view rest = head;
    while (!rest.empty()) {
      size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      size_t colon = line.find(": ");
      if (colon != std::string_view::npos) copy.add(line.substr(0, colon), line.substr(colon + 2));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    auto v = copy.get(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }

  // Content-Length given to write_head equals the body bytes offered.
  bool length_matches() const { return content_length && *content_length == offered; }

  int status = 0;
  int heads = 0;
  int file_writes = 0;
  int body_writes = 0;
  size_t largest_body_write = 0;
  std::optional<uint64_t> content_length;
  std::string head;
  std::string body;
  uint64_t offered = 0;

 private:
  bool body_allowed() const { return method_ != "HEAD" && status != 304; }

  std::string method_, target_, raw_path_, path_, query_;
  std::vector<std::pair<std::string, std::string>> header_storage_;
  std::vector<http::Header> header_views_;
  http::Request request_;
  http::ResponseHeaders headers_;
};

// Runs a handler coroutine to its end; an exception escaping it fails the
// test instead of vanishing.
inline void run(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "handler threw: " << e.what();
    }
  }
}

// A fresh temporary directory with "page" in it, the web root the handlers
// are given. Paths the helpers take are relative to the temporary directory
// (at() makes them whole), so nothing depends on the working directory.
class WebDirectoryTest : public ::testing::Test {
 protected:
  // Every fixture file gets this modification time unless a test says otherwise.
  static constexpr int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  static constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

  void SetUp() override {
    char pattern[] = "/tmp/chat-relay-web-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    web_root_ = at("page");
    std::filesystem::create_directory(web_root_);
  }

  void TearDown() override {
    std::error_code ignored;
    // Make everything removable again first.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string at(std::string_view relative) const {
    std::string path = dir_;
    path.push_back('/');
    path.append(relative);
    return path;
  }
  const std::string& web_root() const { return web_root_; }

  void write_file(const std::string& relative, std::string_view content,
                  int64_t modified = kModified) {
    const std::string path = at(relative);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    set_modified(relative, modified);
  }

  void make_directory(const std::string& relative, int64_t modified = kModified) {
    std::filesystem::create_directories(at(relative));
    set_modified(relative, modified);
  }

  void set_modified(const std::string& relative, int64_t seconds, long nanoseconds = 0) {
    const std::string path = at(relative);
    timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                         {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  std::string dir_;
  std::string web_root_;
};

}  // namespace chat_relay::testing
