#include "relay/session.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "relay/connection_registry.hpp"
#include "relay/relay_step.hpp"
#include "server/console.hpp"
#include "tests/server/fake_exchange.hpp"

namespace chat_relay {
namespace {

using testing::FakeExchange;

// The failures of an upgrade that end the request before any session
// starts. The fake exchange never hands its connection over, as a real one
// does once a reply has been started: the handler must then not try to
// reply again.
TEST(HandleWebsocketUpgrade, FailuresReplyOnlyWhileTheyStillCan) {
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Host", "localhost"},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: nothing written
  };
  const Case cases[] = {
      {"a plain GET fails the handshake check", {{"Host", "localhost"}}, 400},
      {"the connection cannot be taken", upgrade, 0},
  };
  ConnectionRegistry registry;
  const RelayContext relay{registry};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = ::memfd_create("console", 0);
    ASSERT_GE(fd, 0);
    int previous = console::set_out_fd(fd);
    FakeExchange exchange("GET", "/usr/bob", c.headers);
    testing::run(HandleWebsocket(exchange, relay));
    console::set_out_fd(previous);
    char lines[256];
    ssize_t n = ::pread(fd, lines, sizeof lines, 0);
    ::close(fd);
    EXPECT_EQ(std::string(lines, static_cast<size_t>(std::max<ssize_t>(n, 0))),
              "Upgrade Error for bob : \n");
    EXPECT_EQ(exchange.heads, c.status == 0 ? 0 : 1);
    EXPECT_EQ(exchange.status, c.status);
  }
}

}  // namespace
}  // namespace chat_relay
