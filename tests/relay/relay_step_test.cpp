// The relay step's choice of recipient: a name registered here first, then
// the remote recipients, and the console line of each outcome. The sender is
// a WebSocketConnection on a loopback TCP pair whose peer sends one frame.
#include "relay/relay_step.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/connection_registry.hpp"
#include "relay/remote_recipients.hpp"
#include "server/console.hpp"
#include "tests/relay/memory_relay_fixture.hpp"
#include "tests/server/console_capture.hpp"
#include "websocket/connection.hpp"
#include "websocket/tcp_transport.hpp"

namespace chat_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Sent = RemoteRecipients::Sent;

std::string masked_text(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // payloads here stay <= 125
  const char key[4] = {9, 8, 7, 6};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  }
  return f;
}

struct FakeRemote final : RemoteRecipients {
  Sent send(const std::shared_ptr<WebSocketConnection>&, std::string_view msg_type,
            std::string_view message, std::string_view sender,
            std::string_view recipient) override {
    asked.push_back(
        {std::string(msg_type), std::string(message), std::string(sender), std::string(recipient)});
    return answer;
  }
  asio::awaitable<void> room(const std::shared_ptr<WebSocketConnection>&) override {
    ++room_waits;
    co_return;
  }
  Sent answer = Sent::kNoHolder;
  std::vector<std::vector<std::string>> asked;
  int room_waits = 0;
};

class RelayStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(capture_.ok());
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    auto drop = [this] { connections_.clear(); };
    asio::post(loop_, drop);
    guard_.reset();
    thread_.join();
  }

  // A server-side connection and the plain socket at the other end.
  std::shared_ptr<WebSocketConnection> connect(tcp::socket& peer) {
    tcp::acceptor acceptor(loop_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    tcp::socket server_side(loop_);
    acceptor.accept(server_side);
    connections_.push_back(make_connection<TcpTransport>(std::move(server_side)));
    return connections_.back();
  }

  // alice sends `envelope`; the step runs with `remote` (null: single node).
  // Returns the console output the step added.
  std::string relay(std::string_view envelope, RemoteRecipients* remote) {
    tcp::socket alice_peer(loop_);
    auto alice = connect(alice_peer);
    asio::write(alice_peer, asio::buffer(masked_text(envelope)));
    const std::string before = console_text();
    RelayContext context{registry_, remote};
    auto step = [](std::shared_ptr<WebSocketConnection> c,
                   RelayContext relay) -> asio::awaitable<bool> {
      JsonResponse scratch;
      co_return co_await Receive_and_forward(c, "alice", scratch, relay);
    };
    EXPECT_TRUE(asio::co_spawn(loop_, step(alice, context), asio::use_future).get());
    return console_text().substr(before.size());
  }

  std::string console_text() const { return capture_.text(); }

  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(loop_);
  std::thread thread_;
  std::vector<std::shared_ptr<WebSocketConnection>> connections_;
  ConnectionRegistry registry_;
  testing::ConsoleCapture capture_;
};

constexpr std::string_view kToBob = R"({"to":"bob","msg_type":"t","message":"hi"})";

// A message for another node is handed over and the step ends at once; only
// a name no node holds is printed by the step itself.
TEST_F(RelayStepTest, UnknownLocallyIsHandedToTheRemoteRecipients) {
  struct Case {
    const char* label;
    std::optional<Sent> sent;  // nullopt: no remote at all
    std::string console;
    int room_waits;
  };
  const Case cases[] = {
      {"single node", std::nullopt, "doesnt exist :  bob\n", 0},
      {"no holder", Sent::kNoHolder, "doesnt exist :  bob\n", 0},
      {"on its way", Sent::kOnItsWay, "", 0},
      {"on its way, sender at its limit", Sent::kOnItsWayFull, "", 1},
  };
  for (const Case& c : cases) {
    FakeRemote remote;
    if (c.sent) remote.answer = *c.sent;
    EXPECT_EQ(relay(kToBob, c.sent ? &remote : nullptr), c.console) << c.label;
    EXPECT_EQ(remote.room_waits, c.room_waits) << c.label;
    if (c.sent) {
      EXPECT_EQ(remote.asked, (std::vector<std::vector<std::string>>{{"t", "hi", "alice", "bob"}}))
          << c.label;
    }
  }
}

// What comes back later is printed as a local outcome would be.
TEST_F(RelayStepTest, RemoteOutcomesPrintTheLocalLines) {
  std::string before = console_text();
  Report_remote_failure("write: broken\npipe");
  Report_remote_unknown("b\nob");
  EXPECT_EQ(console_text().substr(before.size()),
            "SEND MESSAGE FAILED error :  write: broken\\npipe\ndoesnt exist :  b\\nob\n");
}

TEST_F(RelayStepTest, ARecipientRegisteredHereIsWrittenToWithoutAskingElsewhere) {
  tcp::socket bob_peer(loop_);
  registry_.Register("bob", connect(bob_peer));
  FakeRemote remote;
  EXPECT_EQ(relay(kToBob, &remote), "");
  EXPECT_TRUE(remote.asked.empty());
  const std::string expected = R"({"msg_type":"t","message":"hi","from":"alice","to":"bob"})";
  std::string frame(2 + expected.size(), '\0');
  asio::read(bob_peer, asio::buffer(frame));
  EXPECT_EQ(frame.substr(2), expected);
}

TEST_F(RelayStepTest, AnUndecodableMessageAsksNobody) {
  FakeRemote remote;
  EXPECT_EQ(relay("not json", &remote),
            "JSON FAILED TO EXTRACT (wrong json format)\n"
            "JSON FAILED TO EXTRACT DATA FROM STRING\n");
  EXPECT_TRUE(remote.asked.empty());
}

// The same step over in-memory connections, where a recipient's stream can
// be made to fail or to take its bytes slowly.
class RelayStepOverMemory : public testing::MemoryRelayFixture {
 protected:
  // alice's client sends `envelope`; returns the step's result and leaves
  // its console lines to console_lines().
  bool relay(std::string_view envelope) {
    Client alice = client();
    alice.stream->send(testing::client_frame(1, envelope));
    console_lines();
    return run(step(alice.connection));
  }
  boost::asio::awaitable<bool> step(std::shared_ptr<WebSocketConnection> sender) {
    JsonResponse scratch;
    RelayContext relay{registry_};
    co_return co_await Receive_and_forward(sender, "alice", scratch, relay);
  }
};

TEST_F(RelayStepOverMemory, UndecodableOrUnderscoreMessagesGoNowhere) {
  Client underscore = client();
  registry_.Register("_", underscore.connection);
  const std::string both =
      "JSON FAILED TO EXTRACT (wrong json format)\n"
      "JSON FAILED TO EXTRACT DATA FROM STRING\n";
  struct Case {
    const char* envelope;
    std::string console;
  };
  const Case cases[] = {
      {"not json", both},
      {"", both},
      {R"({"to":"_","msg_type":"t","message":"hi"})", "JSON FAILED TO EXTRACT DATA FROM STRING\n"},
      {R"({"to":"","msg_type":"t","message":"hi"})", "doesnt exist :  \n"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(relay(c.envelope)) << c.envelope;
    EXPECT_EQ(console_lines(), c.console) << c.envelope;
  }
  EXPECT_EQ(underscore.stream->take_output(), "");
}

// A failed write is the recipient's trouble: it is printed with the
// connection's own text, and the sender's session goes on.
TEST_F(RelayStepOverMemory, AFailedWriteIsPrintedAndTheSenderGoesOn) {
  enum class Spoil { kStreamRefuses, kClosedBySession, kAnsweredClose };
  struct Case {
    const char* label;
    Spoil spoil;
    std::string text;
  };
  const Case cases[] = {
      {"stream refuses", Spoil::kStreamRefuses, "write: broken pipe"},
      {"closed by its session", Spoil::kClosedBySession, "use of closed network connection"},
      {"answered its client's close", Spoil::kAnsweredClose, "websocket: close sent"},
  };
  auto read = [](std::shared_ptr<WebSocketConnection> c) -> boost::asio::awaitable<int> {
    co_return static_cast<int>((co_await c->read_message()).kind);
  };
  for (const Case& c : cases) {
    Client bob = client();
    registry_.Register("bob", bob.connection);
    switch (c.spoil) {
      case Spoil::kStreamRefuses:
        bob.stream->fail_writes(EPIPE);
        break;
      case Spoil::kClosedBySession:
        bob.connection->close();
        break;
      case Spoil::kAnsweredClose:
        bob.stream->send(testing::client_frame(8, "\x03\xe8"));
        run(read(bob.connection));
        bob.stream->take_output();  // the close reply
        break;
    }
    EXPECT_TRUE(relay(R"({"to":"bob","msg_type":"t","message":"hi"})")) << c.label;
    EXPECT_EQ(console_lines(), "SEND MESSAGE FAILED error :  " + c.text + "\n") << c.label;
    EXPECT_EQ(bob.stream->take_output(), "") << c.label;
    registry_.Unregister("bob", bob.connection.get());
  }
}

// A stream that takes the frame only in part: the step waits for the rest
// and the recipient gets the whole frame.
TEST_F(RelayStepOverMemory, AWriteThatMustWaitGoesOutWhole) {
  Client bob = client();
  registry_.Register("bob", bob.connection);
  bob.stream->set_write_room(3);
  Client alice = client();
  alice.stream->send(testing::client_frame(1, R"({"to":"bob","msg_type":"t","message":"hi"})"));
  auto done = boost::asio::co_spawn(loop_, step(alice.connection), boost::asio::use_future);
  loop_.run_for(std::chrono::milliseconds(50));
  ASSERT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(bob.stream->take_output().size(), 3u);
  bob.stream->set_write_room(1 << 20);
  loop_.restart();
  loop_.run_for(std::chrono::seconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  const std::string expected = R"({"msg_type":"t","message":"hi","from":"alice","to":"bob"})";
  EXPECT_EQ(bob.stream->take_output(), expected.substr(1));
}

}  // namespace
}  // namespace chat_relay
