#include "server/http_types.hpp"

#include <gtest/gtest.h>

namespace chat_relay::http {
namespace {

TEST(ResponseHeaders, SetReplacesAndRemoveMatchesWithoutCase) {
  ResponseHeaders h;
  h.set("Content-Type", "text/plain");
  h.set("Last-Modified", "x");
  h.set("content-type", "text/html");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/html");
  h.remove("last-modified");
  EXPECT_FALSE(h.has("Last-Modified"));
  EXPECT_EQ(h.block(), "content-type: text/html\r\n");
  // A name that is a prefix of another is a different header.
  h.set("Content", "a");
  EXPECT_EQ(h.get("Content"), "a");
  EXPECT_EQ(h.get("content-type"), "text/html");
}

TEST(ResponseHeaders, LineBreaksInValuesCannotStartNewHeaders) {
  ResponseHeaders h;
  h.set("Location", "/a\r\nSet-Cookie: x=1");
  EXPECT_EQ(h.block(), "Location: /a  Set-Cookie: x=1\r\n");
  EXPECT_FALSE(h.has("Set-Cookie"));
}

}  // namespace
}  // namespace chat_relay::http
