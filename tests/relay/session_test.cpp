// The session over an in-memory connection: how each way a read ends shows
// on the console and on the wire, and the order of the cleanup.
#include "relay/session.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "relay/connection_registry.hpp"
#include "relay/relay_step.hpp"
#include "server/console.hpp"
#include "tests/relay/memory_relay_fixture.hpp"
#include "tests/server/console_capture.hpp"
#include "tests/server/fake_exchange.hpp"
#include "websocket/tcp_transport.hpp"

namespace chat_relay {
namespace {

using namespace std::chrono_literals;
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
    start(alice);
    run_until(ended("alice"));
    reply = alice.stream->take_output();
    return console_lines();
  }

  void start(const Client& c, std::string name = "alice") {
    start_session(c.connection, std::move(name), "127.0.0.1:4242", relay_);
  }
  // True once the session of `name` has ended and removed it.
  std::function<bool()> ended(std::string name) {
    return [this, name] { return registry_.Lookup(name) == nullptr; };
  }

  RelayContext relay_{registry_};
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
    start(alice);
    run_until(ended("alice"));
    registry_.set_observer(nullptr);
    EXPECT_EQ(witness.seen, c.at_removal) << c.label;
    alice.stream->end();
    loop_.restart();
    loop_.run_for(std::chrono::seconds(1));
    EXPECT_EQ(alice.stream->events(), c.at_end) << c.label;
  }
}

// Between messages a session waits through an armed handler, not a
// suspended coroutine, holding nothing of what it read; each way the stream
// ends while it is idle ends the session with the lines it has in the
// middle of a burst.
TEST_F(SessionTest, AnIdleSessionWaitsWithAHandlerAndEndsTheSameWay) {
  using testing::MemoryStream;
  const std::string tail = "error while forwarding\nDisconnected alice | Remaining: 0\n";
  const std::string message = client_frame(1, R"({"to":"bob","msg_type":"t","message":"hi"})");
  const std::string handled = "doesnt exist :  bob\nforwarded\n";
  struct Case {
    const char* label;
    std::string last_bytes;
    int end_error;  // -1: the stream stays open
    std::string console;
  };
  const Case cases[] = {
      {"close frame",
       client_frame(8,
                    "\x03\xe8"
                    "bye"),
       -1, "ERROR RECEIVING MESSAGE - error : websocket: close 1000 (normal): bye \n" + tail},
      {"end of stream", "", 0, tail},
      {"stream failure", "", ECONNRESET, tail},
      {"end of stream inside a frame", message.substr(0, 9), 0, tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Client alice = client();
    registry_.Register("alice", alice.connection);
    console_lines();
    const int handlers = MemoryStream::armed_handlers();
    const int coroutines = MemoryStream::read_waits() - handlers;
    start(alice);
    for (int round = 0; round < 3; ++round) {
      run_until_idle();
      EXPECT_EQ(MemoryStream::armed_handlers(), handlers + 1) << round;
      EXPECT_EQ(MemoryStream::read_waits() - MemoryStream::armed_handlers(), coroutines) << round;
      EXPECT_EQ(alice.connection->held_bytes(), 0u) << round;
      if (round < 2) alice.stream->send(message + (round == 1 ? message : ""));
    }
    alice.stream->send(c.last_bytes);
    if (c.end_error >= 0) alice.stream->end(c.end_error);
    run_until(ended("alice"));
    EXPECT_EQ(console_lines(), handled + handled + handled + c.console);
    EXPECT_EQ(MemoryStream::armed_handlers(), handlers);
  }
}

// Whatever a large message needed goes once it is handled: the sender's
// reading state, the recipient's unsent rest, the session's decoding
// scratch. An idle connection holds what a fresh one does.
TEST_F(SessionTest, NothingOfALargeMessageStaysOnceTheConnectionIsIdle) {
  const std::string body((1 << 20) - 64, 'x');
  const std::string envelope = R"({"to":"bob","msg_type":"t","message":")" + body + R"("})";
  const std::string whole = client_frame(1, envelope);
  const size_t half = envelope.size() / 2;
  struct Case {
    const char* label;
    std::vector<std::string> pieces;  // sent one at a time, the loop idle in between
  };
  const Case cases[] = {
      {"one frame at once", {whole}},
      {"one frame in pieces", {whole.substr(0, 3), whole.substr(3, 5000), whole.substr(5003)}},
      {"two fragments",
       {client_frame(1, envelope.substr(0, half), false), client_frame(0, envelope.substr(half))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Client fresh = client();
    Client alice = client();
    Client bob = client();
    registry_.Register("alice", alice.connection);
    registry_.Register("bob", bob.connection);
    start(alice);
    start(bob, "bob");
    // Bob's stream takes a little at first: the rest of the frame waits in
    // his write queue.
    bob.stream->set_write_room(1000);
    console_lines();
    for (const std::string& piece : c.pieces) {
      alice.stream->send(piece);
      run_until_idle();
    }
    EXPECT_GT(bob.connection->held_bytes(), body.size() / 2);
    bob.stream->set_write_room(std::numeric_limits<size_t>::max());
    run_until_idle();
    EXPECT_EQ(console_lines(), "forwarded\n");
    EXPECT_EQ(bob.stream->take_output().size(),
              10 + outgoing_envelope_size("t", body, "alice", "bob"));
    EXPECT_EQ(alice.connection->held_bytes(), fresh.connection->held_bytes());
    EXPECT_EQ(bob.connection->held_bytes(), fresh.connection->held_bytes());
    // The loop's spare reading state, given back by alice, is fresh too.
    EXPECT_LE(WebSocketConnection::loop_held_bytes(), 1024u);
    alice.stream->end();
    bob.stream->end();
    run_until([&] { return registry_.Count() == 0; });
  }
}

// What a server frame of a short text message looks like.
std::string server_frame(std::string_view payload) {
  return std::string{static_cast<char>(0x81), static_cast<char>(payload.size())} +
         std::string(payload);
}

boost::asio::awaitable<void> finish_quietly(WriteQueue::Write write) {
  co_await write.finish();
}

// While another writer holds a recipient's write role, a session reads on:
// its messages to that recipient wait together for the role, and go out in
// order once it is free. Each message's lines still come in the order the
// messages came, a failure's included; they do not wait for the rest of a
// later message, which its client may never send; and a message to someone
// else goes out only once the writes before it have finished.
TEST_F(SessionTest, MessagesToABusyRecipientWaitTogetherWithoutReordering) {
  Client alice = client();
  Client bob = client();
  Client carol = client();
  registry_.Register("alice", alice.connection);
  registry_.Register("bob", bob.connection);
  registry_.Register("carol", carol.connection);
  auto to = [](std::string_view name, std::string_view text) {
    return client_frame(
        1, R"({"to":")" + std::string(name) + R"(","message":")" + std::string(text) + R"("})");
  };
  auto from_alice = [](std::string_view name, std::string_view text) {
    return server_frame(R"({"msg_type":"","message":")" + std::string(text) +
                        R"(","from":"alice","to":")" + std::string(name) + R"("})");
  };
  // bob's stream takes nothing: a writer that is not a session takes the
  // role and keeps it until his stream takes its frame or fails.
  auto hold_bobs_role = [&](std::string_view text) {
    bob.stream->set_write_room(0);
    WriteQueue::Write held = bob.connection->write_text(text, WriteQueue::Clock::now() + 5s);
    ASSERT_FALSE(held.done());
    boost::asio::co_spawn(loop_, finish_quietly(std::move(held)), boost::asio::detached);
  };
  console_lines();

  hold_bobs_role("held");
  const std::string to_carol = to("carol", "3");
  alice.stream->send(to("bob", "1") + to("bob", "2") + to_carol.substr(0, 5));
  start(alice);
  run_until_idle();
  bob.stream->set_write_room(std::numeric_limits<size_t>::max());
  run_until_idle();
  EXPECT_EQ(bob.stream->take_output(),
            server_frame("held") + from_alice("bob", "1") + from_alice("bob", "2"));
  // Her third message is not all there: the first two are done with.
  EXPECT_EQ(console_lines(), "forwarded\nforwarded\n");
  alice.stream->send(to_carol.substr(5));
  run_until_idle();
  EXPECT_EQ(console_lines(), "forwarded\n");
  EXPECT_EQ(carol.stream->take_output(), from_alice("carol", "3"));

  hold_bobs_role("held");
  alice.stream->send(to("bob", "4") + to("carol", "5") + client_frame(1, "not json"));
  run_until_idle();
  EXPECT_EQ(carol.stream->take_output(), "");
  EXPECT_EQ(console_lines(), "");
  bob.stream->fail_writes(EPIPE);
  run_until_idle();
  EXPECT_EQ(carol.stream->take_output(), from_alice("carol", "5"));
  EXPECT_EQ(console_lines(),
            "SEND MESSAGE FAILED error :  write: broken pipe\nforwarded\n"
            "forwarded\n"
            "JSON FAILED TO EXTRACT (wrong json format)\n"
            "JSON FAILED TO EXTRACT DATA FROM STRING\nforwarded\n");
  alice.stream->end();
  run_until(ended("alice"));
}

// A write that times out on another thread drops the recipient's
// connection from there; its idle session then ends as after any failed
// read, with the same lines.
TEST(SessionOverTcp, AWriteTimeoutOnAnotherThreadEndsAnIdleSession) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  testing::ConsoleCapture capture;
  ASSERT_TRUE(capture.ok());
  asio::io_context session_loop;
  asio::io_context writer_loop;
  auto session_guard = asio::make_work_guard(session_loop);
  auto writer_guard = asio::make_work_guard(writer_loop);
  tcp::acceptor acceptor(session_loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(writer_loop);
  // Small buffers on both sides, and a peer that never reads: a large
  // write cannot go out.
  int small = 4096;
  peer.open(tcp::v4());
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  peer.connect(acceptor.local_endpoint());
  tcp::socket server_side(session_loop);
  acceptor.accept(server_side);
  ::setsockopt(server_side.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto connection = make_connection<TcpTransport>(std::move(server_side));

  ConnectionRegistry registry;
  const RelayContext relay{registry};
  registry.Register("alice", connection);
  const off_t registered = static_cast<off_t>(capture.text().size());
  auto start = [&] { start_session(connection, "alice", "127.0.0.1:4242", relay); };
  asio::post(session_loop, start);
  std::thread session_thread([&] { session_loop.run(); });
  std::thread writer_thread([&] { writer_loop.run(); });

  // Writes until the path is full and one write times out.
  auto write = [](std::shared_ptr<WebSocketConnection> c) -> asio::awaitable<WriteResult> {
    const std::string payload(256 * 1024, 'x');
    WriteResult result;
    for (int i = 0; i < 100 && result.ok(); ++i) {
      auto deadline = WebSocketConnection::Clock::now() + std::chrono::milliseconds(100);
      WriteQueue::Write w = c->write_text(payload, deadline);
      result = w.done() ? w.result() : co_await w.finish();
    }
    co_return result;
  };
  WriteResult result = asio::co_spawn(writer_loop, write(connection), asio::use_future).get();
  EXPECT_EQ(result.failure_text(), "websocket: write timed out");
  connection.reset();
  for (int i = 0; i < 500 && registry.Count() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(registry.Count(), 0u);
  session_guard.reset();
  writer_guard.reset();
  session_thread.join();
  writer_thread.join();
  EXPECT_EQ(capture.text(registered),
            "error while forwarding\nDisconnected alice | Remaining: 0\n");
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
