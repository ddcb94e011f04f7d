// Request paths of the file routes. The input is a decoded request path;
// its escaped form is built from it.
// - WebPath never leaves the web root: the result is the root, or the root
//   followed by "/" and segments that are neither empty, "." nor "..",
//   NUL-terminated where its length says; so is it with the index name.
// - strip_static_prefix hands out a rooted view into the decoded path.
// - has_dot_dot_segment and path_base agree with plain reference versions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "website/listing.hpp"
#include "website/static_path.hpp"

namespace {

constexpr std::string_view kRoot = "./page";

void check_inside_root(const chat_relay::WebPath& path) {
  const std::string_view v = path.view();
  FUZZ_CHECK(v.substr(0, kRoot.size()) == kRoot);
  FUZZ_CHECK(path.c_str()[v.size()] == '\0');
  std::string_view rest = v.substr(kRoot.size());
  while (!rest.empty()) {
    FUZZ_CHECK(rest[0] == '/');
    rest.remove_prefix(1);
    const size_t end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    rest.remove_prefix(segment.size());
  }
}

// Said another way than the code under test: with backslashes read as
// slashes and the path framed by slashes, a ".." segment is a "/../".
bool reference_dot_dot(std::string_view path) {
  std::string framed = "/" + std::string(path) + "/";
  std::replace(framed.begin(), framed.end(), '\\', '/');
  return framed.find("/../") != std::string::npos;
}

std::string reference_base(std::string_view path) {
  if (path.empty()) return ".";
  const size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return "/";
  path = path.substr(0, last + 1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view decoded(reinterpret_cast<const char*>(data), size);

  chat_relay::WebPath path(kRoot, decoded);
  check_inside_root(path);
  path.append_segment(chat_relay::kIndexFileName);
  check_inside_root(path);
  FUZZ_CHECK(path.name() == chat_relay::kIndexFileName);

  // The path as a client would send it, and as it might send it otherwise.
  std::string raw;
  chat_relay::append_escaped_path(raw, decoded);
  FUZZ_CHECK(chat_relay::is_standard_escaping(raw, decoded));
  std::string round;
  FUZZ_CHECK(fuzz::percent_decode(raw, round) && round == decoded);
  for (std::string_view sent : {std::string_view(raw), decoded}) {
    if (const auto rest = chat_relay::strip_static_prefix(decoded, sent)) {
      FUZZ_CHECK(!rest->empty() && rest->front() == '/');
      FUZZ_CHECK(fuzz::within(*rest, decoded));
      FUZZ_CHECK(decoded.substr(0, chat_relay::kStaticPrefix.size()) == chat_relay::kStaticPrefix);
    }
  }

  FUZZ_CHECK(chat_relay::has_dot_dot_segment(decoded) == reference_dot_dot(decoded));
  FUZZ_CHECK(chat_relay::path_base(decoded) == reference_base(decoded));
  return 0;
}
