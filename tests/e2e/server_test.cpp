// Start-up, listening and routing of the real binary, over raw HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

TEST(ServerStartup, PrintsBothStartupTextsAndServes) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server->running());
  std::string expected =
      "\nserver started at port : " + std::to_string(server->port()) + " \nWebsite mode : true";
  ASSERT_TRUE(server->wait_for_out(expected));
  EXPECT_EQ(server->out(), expected);  // no newline after the second text
  EXPECT_EQ(server->err(), "");
}

TEST(ServerStartup, WebsiteModeOffShowsFalse) {
  auto server = ServerProcess::start({.extra_args = {"-w=false"}});
  ASSERT_TRUE(server->wait_for_out("Website mode : false"));
  auto r = http_get(server->port(), "/count");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST(ServerStartup, OptionErrorsAndHelpExitWithoutServing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_first_line;
  };
  std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of "},
      {{"-p"}, 2, "flag needs an argument: -p\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-w=yes"}, 2, "invalid boolean value \"yes\" for -w: parse error\n"},
  };
  for (auto& c : cases) {
    auto server = ServerProcess::start({.args = c.args});
    EXPECT_EQ(server->wait_exit(), c.status) << c.args[0];
    EXPECT_EQ(server->out(), "") << c.args[0];
    EXPECT_EQ(server->err().rfind(c.err_first_line, 0), 0u) << server->err();
    EXPECT_NE(server->err().find("Usage of " + binary_path() + ":\n"), std::string::npos);
  }
}

// A log line of the server: "2026/12/20 03:04:05 " and the message.
void expect_log_line(const std::string& err, const std::string& message) {
  ASSERT_GT(err.size(), 20u) << err;
  std::string stamp = err.substr(0, 20);
  for (size_t i : {4u, 7u}) EXPECT_EQ(stamp[i], '/') << err;
  for (size_t i : {13u, 16u}) EXPECT_EQ(stamp[i], ':') << err;
  EXPECT_EQ(stamp[10], ' ') << err;
  EXPECT_EQ(stamp[19], ' ') << err;
  EXPECT_EQ(err.substr(20), message);
}

TEST(ServerStartup, UnusablePortIsReportedAfterBothTextsWithStatusOne) {
  // A port in use: hold one on every address the way the server would.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busy = std::to_string(ntohs(addr.sin6_port));

  struct Case {
    std::string port;
    std::string quoted;
    std::string reason;
  };
  std::vector<Case> cases = {
      {busy, "\"" + busy + "\"", "bind: address already in use"},
      {"70000", "\"70000\"", "port out of range"},
      {"-1", "\"-1\"", "port out of range"},
      {"-w", "\"-w\"", "unknown port"},  // -p takes the next argument whatever it is
      {"no-such-service-xyz", "\"no-such-service-xyz\"", "unknown port"},
      {"1:2", "\"1:2\"", "malformed address"},
      // The port text is shown escaped, so it cannot forge a line of its own.
      {"a\nb\x1b\"", "\"a\\nb\\x1b\\\"\"", "unknown port"},
  };
  if (::geteuid() != 0) cases.push_back({"1", "\"1\"", "bind: permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto server = ServerProcess::start({.args = {"-p", c.port}});
    EXPECT_EQ(server->wait_exit(), 1);
    EXPECT_EQ(server->out(), "\nserver started at port : " + c.port + " \nWebsite mode : true");
    expect_log_line(server->err(), "cannot listen on port " + c.quoted + ": " + c.reason + "\n");
  }
  ::close(holder);
}

TEST(ServerStartup, EmptyOrZeroPortLetsTheSystemChoose) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{{"-p="}, ""}, {{"-p", "0"}, "0"}}) {
    SCOPED_TRACE(c.args[0]);
    auto server = ServerProcess::start({.args = c.args});
    ASSERT_TRUE(server->wait_for_out("Website mode : true"));
    EXPECT_EQ(server->out(), "\nserver started at port : " + c.shown + " \nWebsite mode : true");
    EXPECT_EQ(server->wait_exit(300ms), -1);  // still serving
    EXPECT_EQ(server->err(), "");
  }
}

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = ServerProcess::start({.copy_page = true}).release(); }
  static void TearDownTestSuite() { delete server_; }
  static int port() { return server_->port(); }
  static ServerProcess* server_;
};
ServerProcess* Routing::server_ = nullptr;

TEST_F(Routing, RedirectsOfTheRouter) {
  struct Case {
    std::string target;
    std::string location;
  };
  std::vector<Case> cases = {
      {"/usr", "/usr/"},           {"/usr?a=1", "/usr/?a=1"},     {"/static", "/static/"},
      {"/usr/../count", "/count"}, {"//usr/alice", "/usr/alice"}, {"/usr/./alice", "/usr/alice"},
  };
  for (auto& c : cases) {
    auto r = http_get(port(), c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 301) << c.target;
    EXPECT_EQ(r->header("Location"), c.location) << c.target;
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
  // Other methods get no body and no content type.
  auto post = http_get(port(), "/usr", "POST");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 301);
  EXPECT_EQ(post->body, "");
  EXPECT_FALSE(post->header("Content-Type"));
}

TEST_F(Routing, WebSocketRouteAnswersPlainGetWithTheFailureReply) {
  auto r = http_get(port(), "/u%73r/bob");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Bad Request\n");
  EXPECT_EQ(r->header("Sec-Websocket-Version"), "13");
  EXPECT_TRUE(server_->wait_for_out("Upgrade Error for bob : \n"));
}

TEST_F(Routing, ServerRepliesOfItsOwn) {
  auto options = http_exchange(port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->header("Content-Length"), "0");

  auto star = http_exchange(port(), "GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->status, 400);
  EXPECT_EQ(star->header("Connection"), "close");

  auto version = http_exchange(port(), "GET / HTTP/1.2\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 505);

  auto preface = http_exchange(port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  ASSERT_TRUE(preface);
  EXPECT_EQ(preface->status, 400);

  auto no_host = http_exchange(port(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->status, 400);
  EXPECT_EQ(no_host->header("Connection"), "close");

  auto coding =
      http_exchange(port(), "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n");
  ASSERT_TRUE(coding);
  EXPECT_EQ(coding->status, 501);
}

TEST_F(Routing, HeadOverTheLimitGetsTheExact431) {
  RawClient client(port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1052672, 'a');
  client.send(head);
  std::string reply;
  while (auto chunk = client.read_some()) reply += *chunk;
  EXPECT_EQ(reply,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(Routing, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient client(port());
  // Pipelined, with a body no handler reads between them.
  client.send(
      "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /usr HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = read_response(client);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status_line.rfind("HTTP/1.1 ", 0), 0u);
    EXPECT_FALSE(r->header("Connection")) << i;
  }
  auto r = read_response(client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  // HTTP/1.0 without keep-alive: answered, then closed.
  client.send("GET /usr HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(read_response(client));
  EXPECT_TRUE(client.wait_closed());
}

}  // namespace
}  // namespace chat_relay::testing

namespace chat_relay::testing {
namespace {

TEST(ServerAccept, RunningOutOfDescriptorsBacksOffAndRecovers) {
  // With few descriptors the listener soon fails with "too many open files":
  // the server must log, wait and accept again once descriptors are free.
  if (std::string_view(CHAT_RELAY_SANITIZER) != "") {
    // The sanitizer runtimes open descriptors of their own (a pipe to probe
    // memory in the vptr check); with none left they report false errors.
    GTEST_SKIP() << "not meaningful under a sanitizer";
  }
  // Each event loop (one per CPU the process may use) holds three
  // descriptors of its own; more clients than descriptors surely exhaust them.
  cpu_set_t allowed;
  int cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                 ? CPU_COUNT(&allowed)
                 : static_cast<int>(std::thread::hardware_concurrency());
  int fds = 3 * cpus + 16;
  auto server = ServerProcess::start({.max_fds = fds});
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < fds; ++i)
    clients.push_back(std::make_unique<RawClient>(server->port(), 200ms));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server->err().find("http: Accept error: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::string err = server->err();
  EXPECT_NE(err.find("http: Accept error: "), std::string::npos) << err;
  EXPECT_NE(err.find("; retrying in 5ms\n"), std::string::npos) << err;
  // Each line starts with the date and time: "2026/12/20 03:04:05 ".
  ASSERT_GT(err.size(), 20u);
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[13], ':');
  clients.clear();
  ASSERT_TRUE(server->running());
  std::optional<HttpResponse> r;
  // The back-off may have grown to a second by now.
  for (int i = 0; i < 30 && !r; ++i) {
    r = http_get(server->port(), "/usr");
    if (!r) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_TRUE(server->running());
}

TEST(ServerStartup, DescriptorsForOnlySomeLoopsServeOnThoseMade) {
  // The server asks for one event loop per CPU; each holds three descriptors
  // (its wake-up, its poller and its timer) and a fourth for a moment while
  // it is made. With room for `made` loops and the listener, the next loop
  // fails at its last step and the server must serve on the loops it has.
  if (std::string_view(CHAT_RELAY_SANITIZER) != "") {
    // The vptr check probes memory through a pipe: with the descriptors used
    // up while a loop is made it reports false errors.
    GTEST_SKIP() << "not meaningful under a sanitizer";
  }
  cpu_set_t allowed;
  int cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                 ? CPU_COUNT(&allowed)
                 : static_cast<int>(std::thread::hardware_concurrency());
  if (cpus < 2) GTEST_SKIP() << "one CPU: the server asks for one loop only";
  const int made = std::min(2, cpus - 1);
  const int fds = 3 + 3 * made + 3;  // standard streams, loops, listener and two spare
  auto server = ServerProcess::start({.max_fds = fds});
  ASSERT_TRUE(server->running()) << server->err();
  size_t threads = 0;
  std::error_code ec;
  for (const auto& task [[maybe_unused]] : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(server->pid()) + "/task", ec)) {
    ++threads;
  }
  EXPECT_GE(threads, 1u);
  EXPECT_LT(threads, static_cast<size_t>(cpus)) << "every loop was made: the limit is too loose";
  // Room for clients now.
  rlimit more{};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &more), 0);
  more.rlim_cur = std::min<rlim_t>(more.rlim_max, 256);
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &more, nullptr), 0) << std::strerror(errno);
  // Every loop made accepts: a few connections, served whichever takes them.
  for (int i = 0; i < 2 * cpus; ++i) {
    auto r = http_get(server->port(), "/usr");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 301);
  }
  WsClient alice(server->port(), "alice");
  WsClient bob(server->port(), "bob");
  ASSERT_TRUE(alice.ok() && bob.ok());
  ASSERT_TRUE(server->wait_for_count("New Connection: ", 2));
  alice.send_text(R"({"to":"bob","message":"hi"})");
  EXPECT_EQ(bob.read_text(), R"({"msg_type":"","message":"hi","from":"alice","to":"bob"})");
  EXPECT_TRUE(server->running());
  EXPECT_EQ(server->err(), "");
}

TEST(ServerAccept, BurstOfConnectionsIsAllServedAndASecondServerCannotListen) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server->running());
  // Many connections at once, each with a request already sent: the loops
  // accept them between them and every one is answered.
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(clients.back()->send("GET /usr HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    auto head = clients[i]->read_until("\r\n\r\n");
    ASSERT_TRUE(head) << i;
    EXPECT_TRUE(head->starts_with("HTTP/1.1 301 ")) << *head;
  }
  // Accepting on every loop still means one listening socket: the port is
  // taken for a second server.
  std::string port = std::to_string(server->port());
  auto second = ServerProcess::start({.args = {"-p", port}});
  EXPECT_EQ(second->wait_exit(), 1);
  expect_log_line(second->err(),
                  "cannot listen on port \"" + port + "\": bind: address already in use\n");
  auto r = http_get(server->port(), "/usr");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
}

TEST(ServerAccept, AcceptFailingForGoodIsReportedWithStatusOne) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server->running());
  int listener = server->listening_fd();
  ASSERT_GE(listener, 0);
  // Shut down the server's own listening socket through a duplicate of it:
  // its accept then fails with EINVAL, which no retry can mend.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server->pid(), 0));
  int fd = pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, listener, 0)) : -1;
  if (fd < 0) {
    std::string why = std::strerror(errno);
    if (pidfd >= 0) ::close(pidfd);
    GTEST_SKIP() << "cannot borrow the server's descriptor: " << why;
  }
  EXPECT_EQ(::shutdown(fd, SHUT_RD), 0);
  ::close(fd);
  ::close(pidfd);
  EXPECT_EQ(server->wait_exit(), 1);
  expect_log_line(server->err(), "accept failed: accept: invalid argument\n");
}

}  // namespace
}  // namespace chat_relay::testing
