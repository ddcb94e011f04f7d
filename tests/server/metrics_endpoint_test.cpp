// The metrics endpoint's address and its handler.
#include "server/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include "server/metrics.hpp"
#include "tests/server/fake_exchange.hpp"

namespace chat_relay::metrics {
namespace {

// The port stays text at this stage, so a service name such as http-alt passes here and is looked
// up later. An empty host is accepted, an empty port is not. A host that itself contains colons
// must stand in brackets, and these are stripped from the result.
TEST(MetricsEndpoint, AddressIsHostAndPort) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", {{"127.0.0.1", "9464"}}},
      {"localhost:0", {{"localhost", "0"}}},
      {":9464", {{"", "9464"}}},
      {"[::1]:9464", {{"::1", "9464"}}},
      {"[::]:http-alt", {{"::", "http-alt"}}},
      {"9464", std::nullopt},
      {"host:", std::nullopt},
      {"::1:9464", std::nullopt},
      {"[::1:9464", std::nullopt},
      {"[]:9464", std::nullopt},
      {"a]b:1", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<EndpointAddress> parsed = parse_endpoint_address(c.text);
    // An assertion rather than an expectation: a case that parsed against the table would
    // otherwise go on to read a pair that is not there.
    ASSERT_EQ(parsed.has_value(), c.parts.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.parts->first) << c.text;
      EXPECT_EQ(parsed->port, c.parts->second) << c.text;
    }
  }
}

TEST(MetricsEndpoint, StartFailsWithTheReason) {
  EXPECT_EQ(start_endpoint("nonsense").error, "malformed address (HOST:PORT wanted)");
  EXPECT_EQ(start_endpoint("127.0.0.1:70000").error, "port out of range");
  EXPECT_EQ(start_endpoint("127.0.0.1:no-such-service").error, "unknown port");
  EXPECT_NE(start_endpoint("192.0.2.1:0").error.find("bind: "), std::string::npos);
}

TEST(MetricsEndpoint, HandlerAnswersGetAndHeadOnly) {
  http::Handler handler = metrics_handler();
  testing::FakeExchange get("GET", "/metrics");
  testing::run(handler(get));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Type"), std::string(kContentType));
  EXPECT_TRUE(get.body.starts_with("# HELP chat_relay_connections ")) << get.body;
  EXPECT_NE(get.body.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_TRUE(get.length_matches());

  testing::FakeExchange head("HEAD", "/metrics");
  testing::run(handler(head));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // A HEAD reply carries the length without the body; value_or turns a missing length into 0,
  // which fails as well.
  EXPECT_GT(head.content_length.value_or(0), 0u);

  testing::FakeExchange post("POST", "/metrics");
  testing::run(handler(post));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace chat_relay::metrics
