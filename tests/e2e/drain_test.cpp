// The graceful drain on SIGTERM/SIGINT (CHAT_RELAY_DRAIN_SECONDS) and the
// bind address (CHAT_RELAY_HOST), on the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Builds one "NAME=value" entry for Config::env; drain_env(10) gives
// "CHAT_RELAY_DRAIN_SECONDS=10".
std::string drain_env(int seconds) {
  return "CHAT_RELAY_DRAIN_SECONDS=" + std::to_string(seconds);
}

// Whether a TCP connection to `address` (an IPv4 or IPv6 literal) and
// `port` is refused; false when it connects. Loopback answers at once.
bool refused(const std::string& address, int port) {
  // sockaddr_storage is large enough for either family. Both pointers below view the same bytes,
  // so the family written through one of them is read back as ss_family when the socket is made.
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    // A plain false would read as "it connected" and let an EXPECT_FALSE(refused(...)) pass on a
    // mistyped address, so the failure is recorded as well.
    ADD_FAILURE() << "not an address: " << address;
    return false;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length);
  // Saved before close(), which may overwrite errno. It means something only when connect()
  // failed.
  int error = errno;
  ::close(fd);
  // An error other than a refusal, such as an unreachable network, says nothing about who listens:
  // the test fails, and the result is false.
  if (result != 0 && error != ECONNREFUSED)
    ADD_FAILURE() << address << ": " << std::strerror(error);
  return result != 0 && error == ECONNREFUSED;
}

// Whether ::1 can be used on this host. Opening an IPv6 socket is not proof enough, as the address
// itself may be missing, so the socket is also bound to it. The port stays 0, which lets the
// kernel pick a free one and rules out a clash with a running server.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Reads the server's close frame: 1001 "going away".
void expect_going_away(WsClient& client, std::chrono::milliseconds timeout = 3s) {
  // The ASSERT below returns from this helper alone: it keeps an empty frame from being
  // dereferenced, but the calling test carries on with its next statement.
  std::optional<WsFrame> frame = client.read_frame(timeout);
  ASSERT_TRUE(frame) << "no close frame";
  EXPECT_EQ(frame->opcode, 8);
  EXPECT_EQ(frame->close_code(), 1001);
  EXPECT_EQ(frame->close_reason(), "going away");
}

TEST(Drain, ClientsAreToldGoingAwayAndTheProcessExitsOnceTheyHaveLeft) {
  // The limit of 10 s is well above the 5 s allowed for the exit below, so an exit in time shows
  // that the departures ended the drain and not the limit.
  auto server = ServerProcess::start({.env = {drain_env(10)}});
  ASSERT_TRUE(server->running());
  const int port = server->port();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const char* name : {"alice", "bob", "carol"}) {
    clients.push_back(std::make_unique<WsClient>(port, name));
    ASSERT_TRUE(clients.back()->ok()) << name;
  }
  // A finished handshake on the client's side does not prove that the server has printed its line.
  // Waiting for all three makes sure they are counted before the signal.
  ASSERT_TRUE(server->wait_for_count("New Connection: ", 3));
  // A keep-alive connection between requests must not hold the exit.
  RawClient idle(port);
  ASSERT_TRUE(idle.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(read_response(idle));

  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  auto signalled = Clock::now();
  // The close frames are read but not answered yet, so nobody may have left; the check for
  // "Disconnected" below relies on this.
  for (auto& client : clients) expect_going_away(*client);
  EXPECT_TRUE(idle.wait_closed(3s));
  EXPECT_TRUE(refused("127.0.0.1", port)) << "still accepting while draining";
  EXPECT_EQ(server->out().find("Disconnected"), std::string::npos) << "left before answering";

  // The clients answer and leave one by one, as on any close of theirs.
  clients[0]->send_close(1001);
  // Each departure is awaited before the next client closes, which fixes the order of the lines
  // and makes the remaining counts predictable: 2, 1, then 0.
  EXPECT_TRUE(server->wait_for_out("Disconnected alice | Remaining: 2\n"));
  EXPECT_TRUE(server->running()) << "exited with two clients still there";
  clients[1]->send_close(1001);
  EXPECT_TRUE(server->wait_for_out("Disconnected bob | Remaining: 1\n"));
  // A code and reason unlike the server's own 1001, so the error line checked below can only carry
  // what this client sent.
  clients[2]->send_close(1000, "bye");
  // Status 0 is an ordinary exit; death by the signal would give -1.
  EXPECT_EQ(server->wait_exit(5s), 0);
  EXPECT_LT(Clock::now() - signalled, 5s);
  std::string out = server->out();
  EXPECT_NE(out.find("ERROR RECEIVING MESSAGE - error : websocket: close 1000 (normal): bye \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Disconnected carol | Remaining: 0\n"), std::string::npos) << out;
  EXPECT_NE(server->err().find("optional features on: drain within 10 s\n"), std::string::npos);
}

// A recipient that stops reading has a full socket: its close frame cannot
// go out, and it never answers. The others are told all the same, and the
// process ends when the time is up.
TEST(Drain, AClientThatNeverReadsDoesNotHoldTheExitPastTheLimit) {
  constexpr int kLimit = 2;
  auto server = ServerProcess::start({.env = {drain_env(kLimit)}});
  ASSERT_TRUE(server->running());
  const int port = server->port();
  WsClient stuck(port, "stuck");
  // A small receive buffer makes the path to this client fill up after less data.
  stuck.raw().set_receive_buffer(4096);
  WsClient sender(port, "sender");
  WsClient carol(port, "carol");
  ASSERT_TRUE(stuck.ok() && sender.ok() && carol.ok());
  ASSERT_TRUE(server->wait_for_count("New Connection: ", 3));
  // Without a bound, a blocking send would hang the test once the server stops reading from the
  // sender.
  set_send_timeout(sender.raw(), 3s);
  std::string big(512 * 1024, 'x');
  std::string envelope = R"({"msg_type":"chat","to":"stuck","message":")" + big + "\"}";
  // The sending is done in the condition: at most 12 messages of 512 KiB, about 6 MiB, ending
  // early at the first send that fails.
  for (int i = 0; i < 12 && sender.send_text(envelope); ++i) {
  }
  std::this_thread::sleep_for(300ms);

  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  auto signalled = Clock::now();
  expect_going_away(carol);
  carol.send_close(1001);
  EXPECT_TRUE(server->wait_for_out("Disconnected carol"));
  EXPECT_EQ(server->wait_exit(std::chrono::seconds(kLimit) + 3s), 0);
  auto took = Clock::now() - signalled;
  // The clock starts just after the signal was sent, so the measured time can fall slightly short
  // of the limit. With a limit of 2 s the accepted range is 1.8 s up to 4 s.
  EXPECT_GE(took, std::chrono::seconds(kLimit) - 200ms) << "did not wait for the stuck client";
  EXPECT_LT(took, std::chrono::seconds(kLimit) + 2s);
}

// A download under way when the drain starts is finished; the connection
// then closes and the process ends.
TEST(Drain, AnHttpReplyUnderWayIsFinished) {
  // The copied page/ directory gives the test a place inside the server's working directory for
  // its own large file.
  auto server = ServerProcess::start({.copy_page = true, .env = {drain_env(10)}});
  ASSERT_TRUE(server->running());
  // Far more than the socket buffers on both sides hold.
  const size_t size = 32 << 20;
  {
    // The enclosing block closes the stream, so the whole file is on disk before it is requested.
    std::ofstream file(std::filesystem::path(server->dir()) / "page" / "big.bin", std::ios::binary);
    file << std::string(size, 'b');
  }
  RawClient download(server->port());
  download.set_receive_buffer(64 * 1024);
  ASSERT_TRUE(download.send("GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // One byte proves that the reply has begun before the signal is sent. It is consumed here, so
  // the head read later lacks its first character, which the search for Content-Length does not
  // mind.
  ASSERT_TRUE(download.read_exact(1));
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server->running()) << "left the download unfinished";
  std::optional<std::string> head = download.read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Length: " + std::to_string(size)), std::string::npos) << *head;
  std::optional<std::string> body = download.read_exact(size, 8s);
  ASSERT_TRUE(body);
  // 32 << 20 is 33554432 bytes; the head was taken off by read_until, so this counts the body
  // alone.
  EXPECT_EQ(body->size(), size);
  EXPECT_TRUE(download.wait_closed(3s));
  EXPECT_EQ(server->wait_exit(3s), 0);
}

TEST(Drain, ASecondSignalEndsTheProcessAtOnce) {
  auto server = ServerProcess::start({.env = {drain_env(30)}});
  WsClient client(server->port(), "alice");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(server->wait_for_out("New Connection: alice"));
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  expect_going_away(client);  // and never answers
  // The other of the two signals, which shows that the second need not repeat the first.
  ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
  auto signalled = Clock::now();
  // wait_exit() gives -1 both for death by a signal and for a timeout; the running() check that
  // follows tells them apart.
  EXPECT_EQ(server->wait_exit(3s), -1);
  EXPECT_FALSE(server->running()) << "still running after the second signal";
  EXPECT_LT(Clock::now() - signalled, 2s);
}

TEST(Drain, WithoutTheVariableASignalEndsTheProcessAsBefore) {
  auto server = ServerProcess::start();
  WsClient client(server->port(), "alice");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(server->wait_for_out("New Connection: alice"));
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  EXPECT_EQ(server->wait_exit(3s), -1);
  EXPECT_FALSE(server->running());
  // No frame arrives because the connection ends with the process.
  EXPECT_FALSE(client.read_frame(2s)) << "a close frame without a drain";
  EXPECT_EQ(server->out().find("Disconnected"), std::string::npos);
  EXPECT_EQ(server->err(), "");
}

TEST(BindAddress, ListensOnlyOnTheHostGiven) {
  auto server = ServerProcess::start({.env = {"CHAT_RELAY_HOST=127.0.0.1"}});
  ASSERT_TRUE(server->running()) << server->err();
  auto r = http_get(server->port(), "/count");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // 127.0.0.2 is loopback too, but another address.
  EXPECT_TRUE(refused("127.0.0.2", server->port()));
  if (has_ipv6_loopback()) {
    EXPECT_TRUE(refused("::1", server->port()));
  }
  EXPECT_NE(server->err().find("optional features on: listening on 127.0.0.1 only\n"),
            std::string::npos)
      << server->err();
  // Compared as a whole: the note about the bind address goes to standard error and leaves
  // standard output unchanged.
  EXPECT_EQ(server->out(), "\nserver started at port : " + std::to_string(server->port()) +
                               " \nWebsite mode : true");

  // Unset: every address, and nothing on standard error.
  auto everywhere = ServerProcess::start();
  ASSERT_TRUE(everywhere->running());
  EXPECT_FALSE(refused("127.0.0.2", everywhere->port()));
  if (has_ipv6_loopback()) {
    EXPECT_FALSE(refused("::1", everywhere->port()));
  }
  EXPECT_EQ(everywhere->err(), "");
}

TEST(BindAddress, AHostNameListensOnEachOfItsAddresses) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  // Debian's /etc/hosts gives localhost both ::1 and 127.0.0.1.
  std::ifstream hosts("/etc/hosts");
  // The extra parentheses keep this from being parsed as a function declaration. If the file
  // cannot be opened the text is empty, and the test is skipped.
  std::string text((std::istreambuf_iterator<char>(hosts)), std::istreambuf_iterator<char>());
  if (text.find("::1") == std::string::npos || text.find("127.0.0.1") == std::string::npos) {
    GTEST_SKIP() << "/etc/hosts does not give localhost both loopback addresses";
  }
  auto server = ServerProcess::start({.env = {"CHAT_RELAY_HOST=localhost"}});
  ASSERT_TRUE(server->running()) << server->err();
  EXPECT_FALSE(refused("127.0.0.1", server->port()));
  EXPECT_FALSE(refused("::1", server->port()));
  // Refused because only the addresses of the name are bound; a listener on every address would
  // have accepted.
  EXPECT_TRUE(refused("127.0.0.2", server->port()));
}

TEST(StartupSettings, BadSettingsExitWithStatusOneAndSayWhy) {
  struct Case {
    std::string env;
    bool startup_texts;  // the listener step was reached
    std::string err;     // after the date
  };
  // Picked here because the expected messages quote it. Passing it in args also keeps start() from
  // choosing a port and from trying again on another one.
  const int port = random_listen_port();
  const std::string p = std::to_string(port);
  const std::vector<Case> cases = {
      {"CHAT_RELAY_DRAIN_SECONDS=soon", false,
       "CHAT_RELAY_DRAIN_SECONDS \"soon\": not a whole number of seconds from 1 to 3600\n"},
      {"CHAT_RELAY_DRAIN_SECONDS=0", false,
       "CHAT_RELAY_DRAIN_SECONDS \"0\": not a whole number of seconds from 1 to 3600\n"},
      // A documentation address (TEST-NET-1) that no host here has.
      {"CHAT_RELAY_HOST=192.0.2.1", true,
       "cannot listen on host \"192.0.2.1\" port \"" + p +
           "\": bind: cannot assign requested address\n"},
      {"CHAT_RELAY_HOST=no-such-host.invalid", true,
       "cannot listen on host \"no-such-host.invalid\" port \"" + p + "\": lookup: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    auto server = ServerProcess::start({.args = {"-p", p}, .env = {c.env}});
    EXPECT_EQ(server->wait_exit(10s), 1);
    // Checks both directions: output must be present when the listener step was reached, and
    // absent when the setting was rejected before it.
    EXPECT_EQ(server->out().empty(), !c.startup_texts) << server->out();
    // A search and not a comparison, since a date precedes the message and the lookup case leaves
    // out the resolver's own wording after "lookup: ".
    EXPECT_NE(server->err().find(c.err), std::string::npos) << server->err();
  }
}

}  // namespace
}  // namespace chat_relay::testing
