#include "website/routes.hpp"

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "website/file_replies.hpp"
#include "website/static_path.hpp"
#include "website/web_root.hpp"

namespace chat_relay {
namespace {

using boost::asio::awaitable;

// 301 to a target relative to the request URL, so the static route's
// redirects stay under "/static/". No body.
awaitable<void> local_redirect(http::Exchange& ex, std::string_view target) {
  const std::string location = redirect_location(target, ex.request().query);
  ex.headers().set("Location", location);
  co_await ex.write_head(301, 0);
}

// A directory named by `request_path` (as the client sent it, after any
// prefix strip): redirected to its canonical form with a trailing "/", else
// answered with its index file or its listing.
awaitable<void> serve_directory(http::Exchange& ex, std::string_view request_path, WebPath& path,
                                const OpenedFile& directory) {
  if (request_path.empty() || request_path.back() != '/') {
    std::string target(path_base(request_path));
    target.push_back('/');
    co_await local_redirect(ex, target);
    co_return;
  }
  path.append_segment(kIndexFileName);
  // Only a file counts as the index; anything else, or any failure to open
  // it, means the listing.
  const OpenedFile index = open_quietly(path);
  if (index.ok() && !index.is_directory()) {
    co_await serve_file(ex, index, kIndexFileName);
    co_return;
  }
  co_await serve_listing(ex, directory);
}

}  // namespace

awaitable<void> TotalConnections(http::Exchange& ex, size_t count) {
  ex.headers().set("Content-Type", "application/json");
  char body[48] = "{\"no\":";
  char* end = body + sizeof body;
  char* p = std::to_chars(body + 6, end - 2, count).ptr;
  *p++ = '}';
  *p++ = '\n';
  // reply() hands head and body over together: one write on the wire.
  co_await ex.reply(200, std::string_view(body, static_cast<size_t>(p - body)));
}

awaitable<void> HomePage(http::Exchange& ex, std::string_view web_root) {
  const http::Request& request = ex.request();
  if (has_dot_dot_segment(request.path)) {
    co_await reply_file_error(ex, 400, "invalid URL path");
    co_return;
  }
  if (ends_with_index_html(request.path)) {
    co_await local_redirect(ex, "./");
    co_return;
  }
  WebPath path(web_root, "/index.html");
  const OpenedFile file = open_for_reply(path);
  if (!file.ok()) {
    co_await reply_file_error(ex, file.status, file.error_text);
    co_return;
  }
  if (file.is_directory()) {
    co_await serve_directory(ex, request.path, path, file);
    co_return;
  }
  co_await serve_file(ex, file, kIndexFileName);
}

awaitable<void> StaticFiles(http::Exchange& ex, std::string_view web_root) {
  const http::Request& request = ex.request();
  const std::optional<std::string_view> stripped =
      strip_static_prefix(request.path, request.raw_path);
  if (!stripped) {
    co_await ex.reply_error(404, "404 page not found");
    co_return;
  }
  const std::string_view request_path = *stripped;
  if (ends_with_index_html(request_path)) {
    co_await local_redirect(ex, "./");
    co_return;
  }
  // Cleaning as a rooted path removes every ".." before the file system
  // sees the name, so the lookup never leaves the web directory except
  // through a symbolic link placed inside it.
  WebPath path(web_root, request_path);
  const OpenedFile file = open_for_reply(path);
  if (!file.ok()) {
    co_await reply_file_error(ex, file.status, file.error_text);
    co_return;
  }
  if (file.is_directory()) {
    co_await serve_directory(ex, request_path, path, file);
    co_return;
  }
  if (request_path.back() == '/') {
    const std::string_view base = path_base(request_path);
    if (base == "/" || base == ".") {
      co_await reply_file_error(ex, 500, "http: attempting to traverse a non-directory");
      co_return;
    }
    std::string target = "../";
    target.append(base);
    co_await local_redirect(ex, target);
    co_return;
  }
  co_await serve_file(ex, file, path.name());
}

std::vector<http::Route> website_routes(WebsiteContext context) {
  // Shared by the three handlers, and alive as long as the route table.
  auto site = std::make_shared<const WebsiteContext>(std::move(context));
  std::vector<http::Route> routes;
  routes.push_back(
      {"/static/", [site](http::Exchange& ex) { return StaticFiles(ex, site->web_root); }});
  routes.push_back({"/", [site](http::Exchange& ex) { return HomePage(ex, site->web_root); }});
  routes.push_back({"/count", [site](http::Exchange& ex) {
                      return TotalConnections(ex, site->connection_count());
                    }});
  return routes;
}

}  // namespace chat_relay
