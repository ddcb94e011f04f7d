// The WebSocket endpoint and the relay, end to end against the real binary.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

// Starts a fresh server process for a test, talks to it over loopback as one or more clients, and
// compares two things: the frames the clients get back and the text the server prints. Tests use
// WsClient for an open session, and RawClient or http_get where the handshake itself is examined.
// Printed lines reach the test through reader threads, so a test first waits for an expected text
// and only then compares or searches the output. Connections are opened one at a time, each
// waiting for its registration line, which makes the totals on the console predictable.
std::string envelope(std::string_view msg_type, std::string_view message, std::string_view from,
                     std::string_view to) {
  // Nothing is escaped here: a caller passes the message as it must look inside the JSON, and the
  // fixed key order lets tests compare whole strings.
  return "{\"msg_type\":\"" + std::string(msg_type) + "\",\"message\":\"" + std::string(message) +
         "\",\"from\":\"" + std::string(from) + "\",\"to\":\"" + std::string(to) + "\"}";
}

// GoogleTest builds a new fixture object for each test, so registration counts and console offsets
// start over with the new server.
class Relay : public ::testing::Test {
 protected:
  // start() returns an object even when the server never began to listen, so a failed start-up
  // shows as failed expectations in the test body.
  void SetUp() override { server_ = ServerProcess::start(); }
  // Console output after the two start-up texts.
  std::string console() const {
    // out() returns a copy taken under the lock, so the search and the cut below work on one
    // snapshot while the reader thread keeps appending.
    std::string out = server_->out();
    size_t pos = out.find("Website mode : true");
    // The marker is 19 characters long, so the result begins right behind it; until the marker has
    // been printed the entire output is returned.
    return pos == std::string::npos ? out : out.substr(pos + 19);
  }
  // expected_registrations counts registration lines since the server started, not clients now
  // present: the third connection passes 3 even if the first two have left. Waiting here fixes the
  // order in which names are registered.
  std::unique_ptr<WsClient> connect(std::string_view name, size_t expected_registrations) {
    auto client = std::make_unique<WsClient>(server_->port(), name);
    EXPECT_TRUE(client->ok()) << name;
    EXPECT_TRUE(server_->wait_for_count("New Connection: ", expected_registrations));
    return client;
  }
  // Destroying or replacing this kills the child process and joins its reader threads. Clients
  // local to a test body go away before it does.
  std::unique_ptr<ServerProcess> server_;
};

// The key is the sample from RFC 6455, so its accept value is fixed and the reply can be compared
// whole. The request also offers a subprotocol and an extension, and the exact comparison proves
// that the reply names neither.
TEST_F(Relay, HandshakeReplyIsExact) {
  RawClient raw(server_->port());
  raw.send(
      "GET /usr/alice HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  auto reply = raw.read_until("\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_TRUE(server_->wait_for_out("New Connection: alice | Total: 1\n"));
}

TEST_F(Relay, FailedHandshakesAreAnsweredAndNotRegistered) {
  struct Case {
    std::string extra;  // headers besides Host
    std::string method;
    int status;
    std::string body;
  };
  // A complete set of upgrade headers; the cases below each depart from a valid request in one
  // respect: the method, the version or the origin.
  std::string good =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  std::vector<Case> cases = {
      {good, "POST", 405, "Method Not Allowed\n"},
      {"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       "GET", 400, "Bad Request\n"},
      {good + "Origin: http://evil.example\r\n", "GET", 403, "Forbidden\n"},
  };
  for (auto& c : cases) {
    auto r = http_get(server_->port(), "/usr/bob", c.method, c.extra);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Sec-Websocket-Version"), "13");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  }
  // Bytes sent before the reply: closed without any reply.
  RawClient eager(server_->port());
  eager.send("GET /usr/eager HTTP/1.1\r\nHost: 127.0.0.1\r\n" + good + "\r\n" +
             client_frame(1, "{}"));
  EXPECT_TRUE(eager.wait_closed());
  EXPECT_TRUE(server_->wait_for_out("Upgrade Error for eager : \n"));
  // Same-origin, letter case aside, is accepted.
  WsClient same(server_->port(), "carol",
                "Origin: http://127.0.0.1:" + std::to_string(server_->port()) + "\r\n");
  EXPECT_TRUE(same.ok());
  // A total of 1 shows that the refused attempts before carol left no entry behind.
  EXPECT_TRUE(server_->wait_for_out("New Connection: carol | Total: 1\n"));
  // Looking for an absent line means something only once later output has arrived, hence the wait
  // for carol first.
  EXPECT_EQ(console().find("New Connection: bob"), std::string::npos);
}

TEST_F(Relay, DeliversStampedWithTheSendersName) {
  auto alice = connect("alice", 1);
  auto bob = connect("bob", 2);
  alice->send_text(R"({"msg_type":"chat","message":"hi","from":"mallory","to":"bob"})");
  EXPECT_EQ(bob->read_text(), envelope("chat", "hi", "alice", "bob"));
  bob->send_text(R"({"to":"alice","message":"a \"quote\" \\ and\nline","msg_type":"x"})");
  EXPECT_EQ(alice->read_text(), envelope("x", "a \\\"quote\\\" \\\\ and\\nline", "bob", "alice"));
  // To oneself, as a binary message.
  alice->send_frame(2, R"({"to":"alice","message":"me"})");
  EXPECT_EQ(alice->read_text(), envelope("", "me", "alice", "alice"));
  // A recipient may read its frame before the matching console line has been captured, so the
  // exact comparison has to wait for the third line.
  ASSERT_TRUE(server_->wait_for_count("forwarded\n", 3));
  EXPECT_EQ(console(),
            "New Connection: alice | Total: 1\nNew Connection: bob | Total: 2\n"
            "forwarded\nforwarded\nforwarded\n");
}

TEST_F(Relay, UndeliverableMessagesShowOnlyOnTheConsole) {
  auto alice = connect("alice", 1);
  struct Case {
    std::string text;
    std::string lines;
  };
  // The recipient is matched with its letter case, so Alice is not alice. "null" parses and leaves
  // an empty recipient, whereas an empty text or a number as recipient fails to parse and prints
  // two error lines. Each expected text ends with "forwarded", which the loop uses as its end
  // mark.
  std::vector<Case> cases = {
      {R"({"to":"carol","message":"x"})", "doesnt exist :  carol\nforwarded\n"},
      {R"({"to":"Alice"})", "doesnt exist :  Alice\nforwarded\n"},
      {"null", "doesnt exist :  \nforwarded\n"},
      {R"({"to":"_"})", "JSON FAILED TO EXTRACT DATA FROM STRING\nforwarded\n"},
      {"",
       "JSON FAILED TO EXTRACT (wrong json format)\nJSON FAILED TO EXTRACT DATA FROM "
       "STRING\nforwarded\n"},
      {R"({"to":5})",
       "JSON FAILED TO EXTRACT (wrong json format)\nJSON FAILED TO EXTRACT DATA FROM "
       "STRING\nforwarded\n"},
  };
  for (auto& c : cases) {
    // The offset confines both the wait and the comparison to this case; without it the
    // "forwarded" of an earlier case would end the wait at once.
    size_t before = server_->out().size();
    alice->send_text(c.text);
    ASSERT_TRUE(server_->wait_for_out("forwarded\n", 5s, before)) << c.text;
    EXPECT_EQ(server_->out().substr(before), c.lines) << c.text;
  }
  // The session goes on: a message to itself still arrives.
  alice->send_text(R"({"to":"alice","message":"still here"})");
  EXPECT_EQ(alice->read_text(), envelope("", "still here", "alice", "alice"));
}

TEST_F(Relay, EmptyAndSlashedNames) {
  auto empty = connect("", 1);
  auto team = connect("team/alice", 2);
  EXPECT_TRUE(server_->wait_for_out("New Connection:  | Total: 1\n"));
  EXPECT_TRUE(server_->wait_for_out("New Connection: team/alice | Total: 2\n"));
  // A message without a recipient is addressed to the empty name, which here belongs to a
  // connected client.
  team->send_text(R"({"message":"to nobody"})");
  EXPECT_EQ(empty->read_text(), envelope("", "to nobody", "team/alice", ""));
  auto spaced = connect("a%20b", 3);
  EXPECT_TRUE(server_->wait_for_out("New Connection: a b | Total: 3\n"));
}

TEST_F(Relay, CloseCasesAndTheirConsoleLines) {
  struct Case {
    int code;  // 0: drop TCP; -1: empty close frame
    std::string reason;
    std::string lines;
    int reply_code;
  };
  // A close with 1001 and a dropped connection print no receive error, while 1000, 4000 and an
  // empty close frame do.
  std::vector<Case> cases = {
      {1000, "bye", "ERROR RECEIVING MESSAGE - error : websocket: close 1000 (normal): bye \n",
       1000},
      {-1, "", "ERROR RECEIVING MESSAGE - error : websocket: close 1005 (no status) \n", 1005},
      {4000, "", "ERROR RECEIVING MESSAGE - error : websocket: close 4000 \n", 4000},
      {1001, "", "", 1001},
      {0, "", "", 0},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string name = "c" + std::to_string(n++);
    // n has already been raised: the first pass connects "c0" and expects 1 registration, the
    // fifth connects "c4" and expects 5.
    auto client = connect(name, static_cast<size_t>(n));
    size_t before = server_->out().size();
    if (c.code == 0) {
      client->raw().close();
    } else if (c.code == -1) {
      client->send_frame(8, "");
    } else {
      client->send_close(c.code, c.reason);
    }
    if (c.code != 0) {
      auto reply = client->read_frame();
      ASSERT_TRUE(reply) << c.code;
      EXPECT_EQ(reply->opcode, 8);
      EXPECT_EQ(reply->close_code(), c.reply_code);
      EXPECT_EQ(reply->close_reason(), "");
      EXPECT_TRUE(client->raw().wait_closed());
    }
    std::string gone = "Disconnected " + name + " | Remaining: 0\n";
    // This line ends the output of a session, and waiting for it also keeps "Remaining: 0" true
    // for the next client.
    ASSERT_TRUE(server_->wait_for_out(gone, 5s, before)) << c.code;
    EXPECT_EQ(server_->out().substr(before), c.lines + "error while forwarding\n" + gone);
  }
}

TEST_F(Relay, ProtocolErrorsGetA1002CloseFrame) {
  struct Case {
    std::string frame;
    std::string reason;
  };
  // The last two payloads start with a big-endian close code: 03 e7 is 3 * 256 + 231 = 999, and 03
  // e8 is 1000, a valid code followed by a byte that can't occur in UTF-8.
  std::vector<Case> cases = {
      {client_frame(1, "{}", true, true, 4), "RSV1 set"},
      {client_frame(1, "{}", true, false), "bad MASK"},
      {client_frame(0, "x"), "continuation after FIN"},
      {client_frame(3, ""), "bad opcode 3"},
      {client_frame(9, "p", false), "FIN not set on control"},
      {client_frame(8, std::string("\x03\xe7", 2)), "bad close code 999"},
      {client_frame(8, std::string("\x03\xe8\xff", 3)), "invalid utf8 payload in close frame"},
  };
  for (auto& c : cases) {
    auto client = connect("p", 1);
    size_t before = server_->out().size();
    client->raw().send(c.frame);
    auto reply = client->read_frame();
    ASSERT_TRUE(reply) << c.reason;
    EXPECT_EQ(reply->opcode, 8);
    EXPECT_EQ(reply->close_code(), 1002);
    EXPECT_EQ(reply->close_reason(), c.reason);
    EXPECT_TRUE(client->raw().wait_closed());
    ASSERT_TRUE(server_->wait_for_out("Disconnected p | Remaining: 0\n", 5s, before));
    EXPECT_EQ(server_->out().substr(before),
              "error while forwarding\nDisconnected p | Remaining: 0\n");
    // The new server is started before the old one is destroyed. The restart also lets every pass
    // expect exactly one registration.
    server_ = ServerProcess::start();  // a fresh console for the next case
  }
}

TEST_F(Relay, PingIsAnsweredAndFragmentsAreJoined) {
  auto alice = connect("alice", 1);
  alice->send_frame(9, "abc");
  auto pong = alice->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "abc");
  alice->send_frame(1, R"({"to":"ali)", false);
  alice->send_frame(9, "mid");
  alice->send_frame(0, R"(ce","message)", false);
  alice->send_frame(0, R"(":"joined"})", true);
  // The ping was sent between fragments, and its pong comes first because the text can be
  // forwarded only after the final fragment.
  pong = alice->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "mid");
  EXPECT_EQ(alice->read_text(), envelope("", "joined", "alice", "alice"));
  ASSERT_TRUE(server_->wait_for_count("forwarded\n", 1));
  EXPECT_EQ(console(), "New Connection: alice | Total: 1\nforwarded\n");
}

TEST_F(Relay, OutgoingLengthForms) {
  auto alice = connect("alice", 1);
  // The envelope adds 56 characters, so the payloads are 156, 256 and 70056 bytes: the first two
  // take the 16-bit length field, the last the 64-bit one.
  for (size_t size : {100u, 200u, 70000u}) {
    std::string body(size, 'x');
    alice->send_text(R"({"to":"alice","message":")" + body + "\"}");
    std::string expected = envelope("", body, "alice", "alice");
    auto frame = alice->read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, expected);
  }
  // Bytes left after the third frame would mean that a frame's length and its payload disagree;
  // 200 ms of silence counts as none.
  std::string raw_head = alice->raw().read_some(200ms).value_or("");
  EXPECT_EQ(raw_head, "");
}

TEST_F(Relay, OversizedMessageIsRefusedWith1009) {
  auto alice = connect("alice", 1);
  // One byte more than 1 MiB (1048576). The text needn't be JSON, since its size alone gets it
  // refused.
  std::string big(1048577, 'x');
  alice->send_text(big);
  auto reply = alice->read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 8);
  EXPECT_EQ(reply->close_code(), 1009);
  EXPECT_TRUE(server_->wait_for_out("Disconnected alice | Remaining: 0\n"));
  // What the client still sends after the close frame is read away, not
  // answered with a reset (which would make a client's stack drop the close
  // frame unread), and the server's side of the stream has ended.
  std::string more(64 * 1024, 'y');
  // The pauses give a reset time to arrive, so that a later send would fail.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(alice->raw().send(more)) << i;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(alice->raw().read_some(1s));
}

TEST_F(Relay, DuplicateNamesFollowTheRegistryRules) {
  auto first = connect("bob", 1);
  auto second = connect("bob", 2);
  // The second bob replaces the first under the same name, so the total stays at 1 although two
  // connections are open.
  EXPECT_TRUE(
      server_->wait_for_out("New Connection: bob | Total: 1\nNew Connection: bob | Total: 1\n"));
  auto alice = connect("alice", 3);
  alice->send_text(R"({"to":"bob","message":"m"})");
  EXPECT_EQ(second->read_text(), envelope("", "m", "alice", "bob"));
  EXPECT_FALSE(first->read_text(300ms));
  // The older session ends first: the newer connection keeps the name.
  first->send_close(1001);
  // The two that remain are alice and the newer bob: the end of the older session must not remove
  // an entry it no longer owns.
  ASSERT_TRUE(server_->wait_for_out("Disconnected bob | Remaining: 2\n"));
  alice->send_text(R"({"to":"bob","message":"still yours"})");
  EXPECT_EQ(second->read_text(), envelope("", "still yours", "alice", "bob"));
  second->send_text(R"({"to":"alice","message":"still sending"})");
  EXPECT_EQ(alice->read_text(), envelope("", "still sending", "bob", "alice"));
  second->send_close(1001);
  ASSERT_TRUE(server_->wait_for_out("Disconnected bob | Remaining: 1\n"));
  alice->send_text(R"({"to":"bob"})");
  EXPECT_TRUE(server_->wait_for_out("doesnt exist :  bob\n"));
  // The first and the last match coincide, so the earlier messages to bob all found a recipient.
  EXPECT_EQ(console().find("doesnt exist :  bob\n"), console().rfind("doesnt exist"));
}

TEST_F(Relay, ClientTextOnTheConsoleCannotStartALine) {
  auto evil = connect("evil%0AServer%20stopped", 1);
  EXPECT_TRUE(server_->wait_for_out("New Connection: evil\\nServer stopped | Total: 1\n"));
  // In this raw literal the escapes are JSON's: the server decodes them to real control characters
  // and has to escape them again when printing.
  evil->send_text(R"({"to":"x\r\ny\u001b[2J"})");
  EXPECT_TRUE(server_->wait_for_out("doesnt exist :  x\\r\\ny\\x1b[2J\nforwarded\n"));
  auto r = http_get(server_->port(), "/usr/plain%09http%7F");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(server_->wait_for_out("Upgrade Error for plain\\thttp\\x7f : \n"));
  evil->send_close(1000, "bye\nServer stopped");
  EXPECT_TRUE(server_->wait_for_out(
      "ERROR RECEIVING MESSAGE - error : websocket: close 1000 (normal): bye\\nServer stopped \n"
      "error while forwarding\n"
      "Disconnected evil\\nServer stopped | Remaining: 0\n"));
  // Nothing the clients sent started a line of its own.
  for (std::string_view forged : {"\nServer stopped", "\ny", "\thttp", "\x1b"}) {
    EXPECT_EQ(console().find(forged), std::string::npos) << forged;
  }
}

TEST_F(Relay, ConcurrencyManySendersDeliverEveryMessageOnceInOrder) {
  // Several clients per event loop, each sending bursts far longer than a
  // session handles before yielding: the loops interleave sessions while
  // bytes of one are still buffered.
  constexpr int kClients = 48;
  constexpr int kMessages = 1500;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect("n" + std::to_string(i), i + 1));
  // Every client sends to every other one, round robin; one reader thread per
  // client checks per-sender order.
  std::atomic<int> failures{0};
  // Readers start before the senders so that deliveries are drained while the bursts are still
  // being written.
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      std::map<std::string, int> next;
      // Client i is the target of every k < kMessages with k % kClients == i.
      int per_sender = kMessages / kClients + (i < kMessages % kClients ? 1 : 0);
      // 1500 = 31 * 48 + 12, so clients 0 to 11 get 32 messages from each of the 47 others, 1504
      // in all, and the rest get 31 * 47 = 1457.
      int expected = per_sender * (kClients - 1);
      for (int got = 0; got < expected; ++got) {
        // The limit applies to one message, not to the run; a lost message ends this reader with a
        // failure instead of hanging the test.
        auto text = clients[i]->read_text(10s);
        if (!text) {
          ++failures;
          return;
        }
        // {"msg_type":"","message":"S:SEQ","from":"nS","to":"nI"}
        size_t m = text->find("\"message\":\"") + 11;
        size_t colon = text->find(':', m);
        size_t end = text->find('"', colon);
        std::string sender = text->substr(m, colon - m);
        int seq = std::stoi(text->substr(colon + 1, end - colon - 1));
        // A missing entry starts at 0. Continuing from the number just seen makes one gap count
        // once, not for every later message.
        if (seq != next[sender]) ++failures;
        next[sender] = seq + 1;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      // All frames in one write, so the server always finds more buffered.
      std::map<int, int> seq;
      std::string burst;
      for (int k = 0; k < kMessages; ++k) {
        int to = k % kClients;
        // Skipped before a number is drawn; numbers run per target, so each reader sees 0, 1, 2
        // and so on from each sender.
        if (to == i) continue;
        std::string text = R"({"to":"n)" + std::to_string(to) + R"(","message":")" +
                           std::to_string(i) + ":" + std::to_string(seq[to]++) + "\"}";
        burst += client_frame(1, text);
      }
      clients[i]->raw().send(burst);
    });
  }
  // The threads use the clients, and the readers the failure counter, by reference, so all must
  // end before these go out of scope.
  for (auto& t : senders) t.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace chat_relay::testing
