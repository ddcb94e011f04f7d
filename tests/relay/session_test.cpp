// The session over an in-memory connection: how each way a read ends shows
// on the console and on the wire, and the order of the cleanup.
#include "relay/session.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "relay/connection_registry.hpp"
#include "relay/relay_step.hpp"
#include "server/console.hpp"
#include "tests/relay/memory_relay_fixture.hpp"
#include "tests/server/console_capture.hpp"
#include "tests/server/fake_exchange.hpp"

namespace chat_relay {
namespace {

using testing::client_frame;
using testing::FakeExchange;

// A client frame header announcing `length` bytes, in the 64-bit form.
std::string long_frame_header(uint64_t length) {
  std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(length >> shift));
  f.append("\x01\x02\x03\x04", 4);
  return f;
}

// Tells what had happened to the stream when the name was removed.
struct CleanupWitness final : RegistryObserver {
  void on_register(std::string_view, const std::shared_ptr<WebSocketConnection>&) override {}
  void on_unregister(std::string_view name, const WebSocketConnection*) override {
    seen.push_back(std::string(name));
    for (const std::string& event : stream->events()) seen.push_back(event);
  }
  std::shared_ptr<testing::MemoryStream> stream;
  std::vector<std::string> seen;
};

class SessionTest : public testing::MemoryRelayFixture {
 protected:
  // alice is registered, her client sends `input` and then ends the stream
  // with `end_error` (0: a clean end). Returns the console lines of the
  // session; `reply` gets what it wrote to her client.
  std::string session(const std::string& input, int end_error, std::string& reply) {
    Client alice = client();
    alice.stream->send(input);
    alice.stream->end(end_error);
    registry_.Register("alice", alice.connection);
    console_lines();
    RelayContext relay{registry_};
    auto task = [](std::shared_ptr<WebSocketConnection> c,
                   const RelayContext* relay) -> boost::asio::awaitable<int> {
      co_await run_session(std::move(c), "alice", *relay);
      co_return 0;
    };
    run(task(alice.connection, &relay));
    reply = alice.stream->take_output();
    return console_lines();
  }
};

TEST_F(SessionTest, EachWayAReadEndsHasItsLinesAndItsReply) {
  const std::string tail = "error while forwarding\nDisconnected alice | Remaining: 0\n";
  struct Case {
    const char* label;
    std::string input;
    int end_error;
    std::string console;  // after the registration line
    std::string reply;    // what alice's client receives
  };
  const Case cases[] = {
      {"close 1000 with a reason",
       client_frame(8,
                    "\x03\xe8"
                    "bye"),
       0, "ERROR RECEIVING MESSAGE - error : websocket: close 1000 (normal): bye \n" + tail,
       std::string("\x88\x02\x03\xe8", 4)},
      {"empty close", client_frame(8, ""), 0,
       "ERROR RECEIVING MESSAGE - error : websocket: close 1005 (no status) \n" + tail,
       std::string("\x88\x00", 2)},
      {"close 1001", client_frame(8, "\x03\xe9"), 0, tail, std::string("\x88\x02\x03\xe9", 4)},
      {"end of stream", "", 0, tail, ""},
      {"end of stream inside a frame", client_frame(1, "partial").substr(0, 5), 0, tail, ""},
      {"stream failure", "", ECONNRESET, tail, ""},
      {"unmasked frame", "\x81\x02hi", 0, tail,
       std::string("\x88\x0a\x03\xea"
                   "bad MASK",
                   12)},
      {"message too big", long_frame_header(2u << 20), 0, tail, std::string("\x88\x02\x03\xf1", 4)},
      {"length past 63 bits", long_frame_header(uint64_t{1} << 63), 0, tail, ""},
      {"a message, then close 1001",
       client_frame(1, R"({"to":"bob","msg_type":"t","message":"hi"})") +
           client_frame(8, "\x03\xe9"),
       0, "doesnt exist :  bob\nforwarded\n" + tail, std::string("\x88\x02\x03\xe9", 4)},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(session(c.input, c.end_error, reply), c.console) << c.label;
    EXPECT_EQ(reply, c.reply) << c.label;
    EXPECT_EQ(registry_.Count(), 0u) << c.label;
  }
}

// The connection is shut down before the name goes: a writer that finds
// the name while the session ends fails at once instead of sending into a
// stream nobody reads. After a close frame only the sending side is shut at
// first; the rest follows once the client has ended its side too.
TEST_F(SessionTest, TheConnectionIsClosedBeforeTheNameIsRemoved) {
  struct Case {
    const char* label;
    std::string input;
    bool ended;  // the client has ended its side when the session ends
    std::vector<std::string> at_removal;
    std::vector<std::string> at_end;
  };
  const Case cases[] = {
      {"end of stream", "", true, {"alice", "shut both", "cancel"}, {"shut both", "cancel"}},
      {"after a close frame",
       client_frame(8, "\x03\xe8"),
       false,
       {"alice", "shut write", "cancel"},
       {"shut write", "cancel", "shut both"}},
  };
  for (const Case& c : cases) {
    Client alice = client();
    alice.stream->send(c.input);
    if (c.ended) alice.stream->end();
    CleanupWitness witness;
    witness.stream = alice.stream;
    registry_.set_observer(&witness);
    registry_.Register("alice", alice.connection);
    RelayContext relay{registry_};
    auto task = [](std::shared_ptr<WebSocketConnection> c,
                   const RelayContext* relay) -> boost::asio::awaitable<int> {
      co_await run_session(std::move(c), "alice", *relay);
      co_return 0;
    };
    run(task(alice.connection, &relay));
    registry_.set_observer(nullptr);
    EXPECT_EQ(witness.seen, c.at_removal) << c.label;
    alice.stream->end();
    loop_.restart();
    loop_.run_for(std::chrono::seconds(1));
    EXPECT_EQ(alice.stream->events(), c.at_end) << c.label;
  }
}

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
    FakeExchange exchange("GET", "/usr/bob", c.headers);
    std::string lines;
    {
      testing::ConsoleCapture capture;
      ASSERT_TRUE(capture.ok());
      testing::run(HandleWebsocket(exchange, relay));
      lines = capture.text();
    }
    EXPECT_EQ(lines, "Upgrade Error for bob : \n");
    EXPECT_EQ(exchange.heads, c.status == 0 ? 0 : 1);
    EXPECT_EQ(exchange.status, c.status);
  }
}

}  // namespace
}  // namespace chat_relay
