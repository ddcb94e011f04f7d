/*
 * Checks the decision a server takes from a request's conditional headers and a file's
 * modification time: serve with the Range honoured, serve the whole file, answer not modified, or
 * fail. A table of cases is turned into requests by evaluate, and each result is compared with the
 * expected Precondition. The times sit one second apart around one modification time, so an
 * off-by-one comparison shows up. A second test covers the narrower check that looks at
 * If-Modified-Since alone.
 */
#include "website/preconditions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chat_relay {
namespace {

constexpr int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kAtModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
// Written in the older RFC 850 date form with a two-digit year, so the table also exercises that
// format.
constexpr const char* kAfter = "Sunday, 06-Nov-94 08:49:38 GMT";

struct Case {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  // nullopt stands for a file without a usable modification time; date conditions then cannot be
  // met or failed, and an If-Range date cannot match.
  std::optional<int64_t> modified;
  Precondition expected;
};

// The strings in c and the local headers vector both live until the call returns, so the request
// may refer to them without copying.
Precondition evaluate(const Case& c) {
  std::vector<http::Header> headers;
  for (const auto& [name, value] : c.headers) headers.push_back({name, value});
  http::Request request;
  request.method = c.method;
  request.headers = headers;
  return evaluate_preconditions(request, c.modified);
}

// Joins method and headers into one line, such as "GET | If-Match: *", so a failing row of the
// table can be told from the others.
std::string describe(const Case& c) {
  std::string s = c.method;
  for (const auto& [name, value] : c.headers) s += " | " + name + ": " + value;
  return s;
}

TEST(PreconditionsEvaluate, FollowsTheOrderOfTheConditionalHeaders) {
  using P = Precondition;
  // Rows follow the order of evaluation: If-Match, or If-Unmodified-Since when it is absent; then
  // If-None-Match, or If-Modified-Since when it is absent; then If-Range. Tags are read from left
  // to right, so "\"abc\", *" reaches the star, while "garbage, *" stops at the malformed tag and
  // never sees it. An unparsable date makes its condition count as absent, except in If-Range,
  // where it drops the Range.
  const Case cases[] = {
      {"GET", {}, kModified, P::kServeRange},
      // If-Match: only "*" passes, since no entity tag is ever ours.
      {"GET", {{"If-Match", "*"}}, kModified, P::kServeRange},
      {"GET", {{"If-Match", "\"abc\""}}, kModified, P::kFailed},
      {"GET", {{"If-Match", "W/\"abc\", \"x\""}}, kModified, P::kFailed},
      {"GET", {{"If-Match", "\"abc\", *"}}, kModified, P::kServeRange},
      {"GET", {{"If-Match", " , *"}}, kModified, P::kServeRange},
      {"GET", {{"If-Match", "garbage, *"}}, kModified, P::kFailed},  // * after a malformed tag
      {"GET", {{"If-Match", ""}}, kModified, P::kServeRange},        // empty is absent
      // If-Unmodified-Since, only without If-Match.
      {"PUT", {{"If-Unmodified-Since", kBefore}}, kModified, P::kFailed},
      {"PUT", {{"If-Unmodified-Since", kAtModified}}, kModified, P::kServeRange},
      {"PUT", {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, kModified, P::kServeRange},
      {"PUT", {{"If-Unmodified-Since", "yesterday"}}, kModified, P::kServeRange},
      {"PUT", {{"If-Unmodified-Since", kBefore}}, std::nullopt, P::kServeRange},
      // If-None-Match.
      {"GET", {{"If-None-Match", "*"}}, kModified, P::kNotModified},
      {"HEAD", {{"If-None-Match", "*"}}, kModified, P::kNotModified},
      {"POST", {{"If-None-Match", "*"}}, kModified, P::kFailed},
      {"GET", {{"If-None-Match", "\"a\", *"}}, kModified, P::kNotModified},
      {"GET", {{"If-None-Match", "\"a\""}}, kModified, P::kServeRange},
      {"GET", {{"If-None-Match", "bad, *"}}, kModified, P::kServeRange},
      // A non-matching If-None-Match stops If-Modified-Since.
      {"GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kAfter}},
       kModified,
       P::kServeRange},
      // If-Modified-Since, GET and HEAD only.
      {"GET", {{"If-Modified-Since", kAtModified}}, kModified, P::kNotModified},
      {"GET", {{"If-Modified-Since", kAfter}}, kModified, P::kNotModified},
      {"GET", {{"If-Modified-Since", kBefore}}, kModified, P::kServeRange},
      {"HEAD", {{"If-Modified-Since", kAtModified}}, kModified, P::kNotModified},
      {"POST", {{"If-Modified-Since", kAtModified}}, kModified, P::kServeRange},
      {"GET", {{"If-Modified-Since", kAtModified}}, std::nullopt, P::kServeRange},
      {"GET", {{"If-Modified-Since", "not a date"}}, kModified, P::kServeRange},
      // If-Match failing wins over everything after it.
      {"GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, kModified, P::kFailed},
      // If-Range: only an equal date keeps the Range.
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", kAtModified}}, kModified, P::kServeRange},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", kBefore}}, kModified, P::kServeWholeFile},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, kModified, P::kServeWholeFile},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "soon"}}, kModified, P::kServeWholeFile},
      {"GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kAtModified}},
       std::nullopt,
       P::kServeWholeFile},
      {"POST", {{"Range", "bytes=0-1"}, {"If-Range", kBefore}}, kModified, P::kServeRange},
      {"GET", {{"If-Range", kBefore}}, kModified, P::kServeRange},  // no Range to ignore
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate(c), c.expected) << describe(c);
  }
}

TEST(PreconditionsListing, IfModifiedSinceAlone) {
  std::vector<http::Header> headers = {{"If-Modified-Since", kAtModified},
                                       {"If-None-Match", "\"x\""}};
  http::Request request;
  request.method = "GET";
  request.headers = headers;
  // The If-None-Match header would stop If-Modified-Since in evaluate_preconditions; here it is
  // ignored and the equal date is enough.
  EXPECT_TRUE(not_modified_since(request, kModified));
  // A file one second newer than the header's date has changed, so it must be sent again.
  EXPECT_FALSE(not_modified_since(request, kModified + 1));
  EXPECT_FALSE(not_modified_since(request, std::nullopt));
  // The header applies to GET and HEAD, so the same date has no effect on DELETE.
  request.method = "DELETE";
  EXPECT_FALSE(not_modified_since(request, kModified));
}

}  // namespace
}  // namespace chat_relay
