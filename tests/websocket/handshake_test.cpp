/*
 * Exercises the server's side of the WebSocket opening handshake, from whole requests down to
 * single header values. The request tests start from an acceptable upgrade request, alter some of
 * its fields and compare the status and accept text that check_handshake returns. Further tables
 * call the token search, the origin comparison and the key check directly, so a failure there
 * points at one rule. The last test pins the exact bytes of the 101 reply. Requests are built
 * through TestRequest, whose views are refreshed by get(), so fields must be changed before that
 * call.
 */
#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace chat_relay::ws {
namespace {

// The example key of RFC 6455 with its accept value below, so the expected result does not come
// from the code under test.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A request that owns the storage its views point into.
struct TestRequest {
  // Kept in order and with duplicates, since the order of repeated headers matters to the tests.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string method = "GET";
  std::vector<http::Header> headers;
  http::Request request;

  // Rebuilds the views on each call, because editing fields may move or free the strings they
  // point to. The result holds until the next edit or the end of this object. A copy made after
  // get() would still have views into the original, so copy first.
  const http::Request& get() {
    headers.clear();
    for (const auto& [name, value] : fields) headers.push_back({name, value});
    request.method = method;
    request.headers = headers;
    return request;
  }
  // Removes the lines spelled exactly like name, then appends the new value at the end; nullopt
  // just removes. The comparison respects case, so setting "Sec-WebSocket-Key" leaves a
  // "sec-websocket-key" line in place. The erase must come first, as name is moved from
  // afterwards.
  TestRequest& set(std::string name, std::optional<std::string> value) {
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
    if (value) fields.emplace_back(std::move(name), std::move(*value));
    return *this;
  }
};

TestRequest upgrade_request() {
  TestRequest r;
  r.fields = {{"Host", "chat.example:8080"},
              {"Upgrade", "websocket"},
              {"Connection", "Upgrade"},
              {"Sec-WebSocket-Key", std::string(kSampleKey)},
              {"Sec-WebSocket-Version", "13"}};
  return r;
}

// Status 0 means accepted. The cases with two faults fix the order of the checks: upgrade headers
// (400), method (405), version (400), origin (403), key (400). For example, POST with version 8
// gives 405 because the method is looked at before the version.
TEST(WebSocketHandshake, RequestsToStatuses) {
  struct Case {
    const char* name;
    std::string method;
    // Applied through set(): a string replaces the header, nullopt removes it, and "" keeps it
    // with an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    int status;
  };
  const Case cases[] = {
      {"acceptable", "GET", {}, 0},
      {"with subprotocols and extensions",
       "GET",
       {{"Sec-WebSocket-Protocol", "chat"}, {"Sec-WebSocket-Extensions", "permessage-deflate"}},
       0},
      {"token lists and case",
       "GET",
       {{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "WebSocket"}},
       0},
      {"same origin", "GET", {{"Origin", "http://Chat.Example:8080"}}, 0},
      {"plain GET",
       "GET",
       {{"Upgrade", std::nullopt},
        {"Connection", std::nullopt},
        {"Sec-WebSocket-Key", std::nullopt},
        {"Sec-WebSocket-Version", std::nullopt}},
       400},
      {"no Connection upgrade", "GET", {{"Connection", "keep-alive"}}, 400},
      {"no Upgrade", "GET", {{"Upgrade", std::nullopt}}, 400},
      {"Upgrade other protocol", "GET", {{"Upgrade", "h2c"}}, 400},
      {"POST", "POST", {}, 405},
      {"method case matters", "get", {}, 405},
      {"version 8", "GET", {{"Sec-WebSocket-Version", "8"}}, 400},
      {"no version", "GET", {{"Sec-WebSocket-Version", std::nullopt}}, 400},
      {"cross origin", "GET", {{"Origin", "http://evil.example"}}, 403},
      {"key of 15 bytes", "GET", {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}}, 400},
      {"empty key", "GET", {{"Sec-WebSocket-Key", ""}}, 400},
      {"no key", "GET", {{"Sec-WebSocket-Key", std::nullopt}}, 400},
      // The checks run in order: the first failure decides.
      {"POST without upgrade", "POST", {{"Connection", "close"}}, 400},
      {"POST with bad version", "POST", {{"Sec-WebSocket-Version", "8"}}, 405},
      {"bad version and origin",
       "GET",
       {{"Sec-WebSocket-Version", "8"}, {"Origin", "http://evil.example"}},
       400},
      {"bad origin and key",
       "GET",
       {{"Origin", "http://evil.example"}, {"Sec-WebSocket-Key", "x"}},
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRequest r = upgrade_request();
    r.method = c.method;
    for (const auto& [name, value] : c.changes) r.set(name, value);
    HandshakeCheck check = check_handshake(r.get());
    EXPECT_EQ(check.status, c.status);
    // The accepted cases all leave the sample key alone, so one constant serves them; a refusal
    // must leave the accept text empty.
    EXPECT_EQ(check.accept.text(), c.status == 0 ? std::string(kSampleAccept) : "");
  }
}

TEST(WebSocketHandshake, FirstKeyLineIsTheKey) {
  TestRequest r = upgrade_request();
  r.fields.emplace_back("sec-websocket-key", "not a key");
  EXPECT_EQ(check_handshake(r.get()).status, 0);
  // Takes out just the good line, since the other is spelled in lower case. The good key appended
  // next then stands second, and the bad first line decides.
  r.set("Sec-WebSocket-Key", std::nullopt);
  r.fields.emplace_back("Sec-WebSocket-Key", std::string(kSampleKey));
  EXPECT_EQ(check_handshake(r.get()).status, 400);
}

// A token counts when it is followed by a comma or the end of the line, spaces and tabs aside.
// Anything that breaks the plain list ends the search of that line: "foo;x=1, upgrade" finds
// nothing, though "upgrade" comes later. A trailing comma does no harm once the token has matched.
TEST(WebSocketHandshake, HeaderTokens) {
  struct Case {
    std::vector<std::string> lines;  // values of "Connection" lines
    bool has_upgrade;
  };
  const Case cases[] = {
      {{"Upgrade"}, true},
      {{"upgrade,"}, true},
      {{"keep-alive, Upgrade"}, true},
      {{" keep-alive ,\tupgrade\t"}, true},
      {{"keep-alive", "upgrade"}, true},
      {{"foo;x=1", "upgrade"}, true},  // each line is scanned on its own
      {{""}, false},
      {{"upgrades"}, false},
      {{"up grade"}, false},
      {{"foo;x=1, upgrade"}, false},
      {{"upgrade;x=1"}, false},
      {{", upgrade"}, false},
      {{"keep-alive, , upgrade"}, false},
      {{"\"upgrade\""}, false},
      {{"\"a,b\", upgrade"}, false},
      {{"keep-alive", "x=\"y\", upgrade"}, false},
  };
  for (const Case& c : cases) {
    // The Host value would match if header names were ignored, and the lower-case "connection"
    // below checks that names are compared without case.
    std::vector<http::Header> headers = {{"Host", "upgrade"}};
    for (const std::string& line : c.lines) headers.push_back({"connection", line});
    std::string shown;
    for (const std::string& line : c.lines) shown += "[" + line + "]";
    EXPECT_EQ(header_has_token(headers, "Connection", "upgrade"), c.has_upgrade) << shown;
  }
}

// The origin's host and port must equal Host, ignoring case, scheme and user info; a request
// without Origin passes. A missing Host compares as empty, hence "null" without Host is allowed.
// Several malformed origins are paired with the same text as Host, so they can fail only by being
// rejected as URLs, not by a mismatch.
TEST(WebSocketHandshake, SameOrigin) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, "example.com", true},
      {std::nullopt, std::nullopt, true},
      {"http://example.com", "example.com", true},
      {"https://EXAMPLE.com", "example.COM", true},
      {"http://example.com:8080", "example.com:8080", true},
      {"http://user:pw@example.com:8080/path?q=1#f", "example.com:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://example.com:8080", "example.com", false},
      {"http://example.com", "example.com:8080", false},
      {"http://evil.com", "example.com", false},
      {"http://example.com.evil.com", "example.com", false},
      {"http://example.com", std::nullopt, false},
      // null and other origins without an authority have an empty host.
      {"null", "example.com", false},
      {"null", std::nullopt, true},
      {"example.com", "example.com", false},
      {"file:///etc", "example.com", false},
      // Not URLs at all.
      {"http://exa mple.com", "exa mple.com", false},
      {"http://example.com:80x", "example.com:80x", false},
      {"http://ex%zzample.com", "ex%zzample.com", false},
      {"http://[::1:8080", "[::1:8080", false},
      {"1http://example.com", "example.com", false},
      {"http://a@b@example.com", "example.com", false},
  };
  for (const Case& c : cases) {
    TestRequest r;
    r.set("Host", c.host).set("Origin", c.origin);
    EXPECT_EQ(origin_allowed(r.get()), c.allowed)
        << c.origin.value_or("(none)") << " / " << c.host.value_or("(none)");
  }
}

// A key encodes 16 bytes: 22 characters and "==". These carry 22 * 6 = 132 bits, 4 more than
// needed, so a final R in place of Q changes just an unused bit and is accepted.
TEST(WebSocketHandshake, Keys) {
  EXPECT_TRUE(is_valid_key(kSampleKey));
  EXPECT_TRUE(is_valid_key("AAAAAAAAAAAAAAAAAAAA+/==")) << "both special characters";
  // Unused bits of the last character set: still 16 bytes to a standard decoder.
  EXPECT_TRUE(is_valid_key("dGhlIHNhbXBsZSBub25jZR=="));
  const std::string_view invalid[] = {
      "",
      "AAAAAAAAAAAAAAAAAAAA",          // 15 bytes
      "AAAAAAAAAAAAAAAAAAAAAAA=",      // 17 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 21 bytes
      "dGhlIHNhbXBsZSBub25jZQ",        // no padding
      "dGhlIHNhbXBsZSBub25jZQ=",       // short padding
      "dGhlIHNhbXBsZSBub25jZQ===",
      "dGhlIHNhbXBsZSBub25j=Q==",  // padding inside
      "dGhlIHNhbXBsZSBub25jZ-==",  // URL-safe alphabet
      "dGhlIHNhbXBsZSBub25jZ_==",
      "dGhlIHNhbXBsZSB ub25jZQ==",  // whitespace
      "dGhlIHNhbXBsZSBub25jZQ==\n",
  };
  for (std::string_view key : invalid) EXPECT_FALSE(is_valid_key(key)) << key;
}

TEST(WebSocketHandshake, AcceptAndReply) {
  EXPECT_EQ(accept_value(kSampleKey).text(), kSampleAccept);
  // Compared as one string, so header order, line ends and the closing empty line all count.
  EXPECT_EQ(SwitchingProtocolsReply(kSampleAccept).text(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
}  // namespace chat_relay::ws
