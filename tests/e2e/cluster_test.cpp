// Cluster mode end to end: a real nats-server on a loopback port (JetStream
// on, storage in a temporary directory, the shipped deploy/nats-server.conf)
// and several chat-relay nodes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cluster/lane.hpp"
#include "cluster/view.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/tokens.hpp"
#include "websocket/frame.hpp"

namespace chat_relay::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string envelope(std::string_view msg_type, std::string_view message, std::string_view from,
                     std::string_view to) {
  return "{\"msg_type\":\"" + std::string(msg_type) + "\",\"message\":\"" + std::string(message) +
         "\",\"from\":\"" + std::string(from) + "\",\"to\":\"" + std::string(to) + "\"}";
}

std::string nats_binary() {
  for (const char* p :
       {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// One nats-server process; stop() and start() again keep its port and store.
// It runs with the shipped configuration, unless `shipped_config` is false:
// then with the server's defaults (a 1 MB payload limit).
class NatsServer {
 public:
  explicit NatsServer(bool shipped_config = true)
      : port_(free_port()), monitor_port_(free_port()), shipped_config_(shipped_config) {
    std::string templ = (fs::temp_directory_path() / "chat-relay-nats-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    dir_ = made ? made : "";
  }
  ~NatsServer() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool start() {
    std::string binary = nats_binary();
    std::string port = std::to_string(port_);
    std::string log = dir_ + "/nats.log";
    std::vector<std::string> args = {
        binary, "-a",          "127.0.0.1", "-p", port, "-m", std::to_string(monitor_port_),
        "-js",  "--store_dir", dir_};
    if (shipped_config_) {
      args.insert(args.begin() + 1, {"-c", source_dir() + "/deploy/nats-server.conf"});
    }
    pid_ = spawn_logged(args, log);
    // Ready when it accepts connections.
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      RawClient probe(port_, 50ms);
      if (probe.connected() && probe.read_some(1s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Between stop() and start(): as if the server's storage were lost.
  void wipe_store() {
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(dir_, ec)) {
      if (entry.path().filename() != "nats.log") fs::remove_all(entry.path(), ec);
    }
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The client connections the server has now (its monitoring port).
  std::optional<long> connections() const {
    auto r = http_get(monitor_port_, "/varz");
    if (!r || r->status != 200) return std::nullopt;
    size_t at = r->body.find("\"connections\":");
    if (at == std::string::npos) return std::nullopt;
    return std::atol(r->body.c_str() + at + 14);
  }

 private:
  int port_;
  int monitor_port_;
  bool shipped_config_;
  int pid_ = -1;
  std::string dir_;
};

std::unique_ptr<ServerProcess> start_node(const std::string& nats_url) {
  ServerProcess::Config config;
  config.env = {"CHAT_RELAY_NATS=" + nats_url};
  return ServerProcess::start(std::move(config));
}

std::optional<long> count_of(const ServerProcess& node) {
  auto r = http_get(node.port(), "/count");
  if (!r || r->status != 200 || !r->body.starts_with("{\"no\":")) return std::nullopt;
  return std::atol(r->body.c_str() + 6);
}

// Polls /count until it shows `expected`; returns the last value seen.
long wait_count(const ServerProcess& node, long expected, std::chrono::milliseconds timeout = 5s) {
  auto deadline = Clock::now() + timeout;
  long last = -1;
  while (Clock::now() < deadline) {
    if (auto n = count_of(node)) last = *n;
    if (last == expected) return last;
    std::this_thread::sleep_for(25ms);
  }
  return last;
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nats_binary().empty())
      GTEST_SKIP() << "nats-server is not installed (apt-get install nats-server)";
    nats_ = std::make_unique<NatsServer>();
    ASSERT_TRUE(nats_->start()) << "nats-server did not start";
  }
  std::vector<std::unique_ptr<ServerProcess>> start_nodes(int n) {
    std::vector<std::unique_ptr<ServerProcess>> nodes;
    for (int i = 0; i < n; ++i) {
      nodes.push_back(start_node(nats_->url()));
      EXPECT_TRUE(nodes.back()->running());
    }
    return nodes;
  }
  static std::unique_ptr<WsClient> connect(ServerProcess& node, std::string_view path_name,
                                           std::string_view printed_name) {
    size_t before = 0;
    std::string line = "New Connection: " + std::string(printed_name) + " |";
    for (size_t pos = node.out().find(line); pos != std::string::npos;
         pos = node.out().find(line, pos + 1)) {
      ++before;
    }
    auto client = std::make_unique<WsClient>(node.port(), path_name);
    EXPECT_TRUE(client->ok()) << path_name;
    EXPECT_TRUE(node.wait_for_count(line, before + 1));
    return client;
  }
  std::unique_ptr<NatsServer> nats_;
};

using ClusterSlow = Cluster;

TEST_F(Cluster, DeliversAcrossNodesBothWaysWithTheExactEnvelope) {
  auto nodes = start_nodes(2);
  ServerProcess& a = *nodes[0];
  ServerProcess& b = *nodes[1];
  // Names are any bytes: a slash and a space, a non-ASCII one, the empty
  // name, and one too long to be spelled out in a key.
  struct Case {
    std::string path;  // as sent after /usr/
    std::string name;  // as registered
  };
  std::string long_name(600, 'x');
  std::vector<Case> cases = {{"bob", "bob"},
                             {"a/b%20c", "a/b c"},
                             {"%C3%A9", "\xC3\xA9"},
                             {"", ""},
                             {long_name, long_name}};
  auto alice = connect(a, "alice", "alice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto other = connect(b, c.path, c.name);
    // Each node learns the other's names from the bucket, a moment later.
    ASSERT_EQ(wait_count(a, 2), 2);
    ASSERT_EQ(wait_count(b, 2), 2);
    ASSERT_TRUE(alice->send_text(envelope("chat", "hi \\\"there\\\"", "mallory", c.name)));
    EXPECT_EQ(other->read_text(), envelope("chat", "hi \\\"there\\\"", "alice", c.name));
    ASSERT_TRUE(other->send_text(envelope("re", "back", "", "alice")));
    EXPECT_EQ(alice->read_text(), envelope("re", "back", c.name, "alice"));
    other->raw().close();
    ASSERT_EQ(wait_count(a, 1), 1);
  }
  std::string console = a.out();
  EXPECT_EQ(console.find("doesnt exist"), std::string::npos) << console;
  EXPECT_EQ(console.find("SEND MESSAGE FAILED"), std::string::npos) << console;
  EXPECT_EQ(b.out().find("SEND MESSAGE FAILED"), std::string::npos);
}

// A draining node gives its names up before it tells its clients to go:
// the other nodes stop routing to it at once (a write there would only fail
// with "close sent"), and a client that comes back on another node has its
// name there.
TEST_F(Cluster, DrainingNodeReleasesItsNamesBeforeItsClientsLeave) {
  auto a = ServerProcess::start(
      {.env = {"CHAT_RELAY_NATS=" + nats_->url(), "CHAT_RELAY_DRAIN_SECONDS=10"}});
  auto b = start_node(nats_->url());
  ASSERT_TRUE(a->running() && b->running());
  auto alice = connect(*a, "alice", "alice");
  auto bob = connect(*b, "bob", "bob");
  ASSERT_EQ(wait_count(*b, 2), 2);

  ASSERT_EQ(::kill(a->pid(), SIGTERM), 0);
  std::optional<WsFrame> frame = alice->read_frame(3s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->close_code(), 1001);
  // Alice has not answered, so she is still connected to a; b counts her no more.
  EXPECT_EQ(wait_count(*b, 1), 1);
  size_t from = b->out().size();
  ASSERT_TRUE(bob->send_text(envelope("chat", "where", "", "alice")));
  ASSERT_TRUE(b->wait_for_out("forwarded\n", 5s, from));
  EXPECT_EQ(b->out().substr(from), "doesnt exist :  alice\nforwarded\n");

  auto back = connect(*b, "alice", "alice");
  ASSERT_TRUE(bob->send_text(envelope("chat", "hi", "", "alice")));
  EXPECT_EQ(back->read_text(), envelope("chat", "hi", "bob", "alice"));
  alice->send_close(1001);
  EXPECT_EQ(a->wait_exit(5s), 0);
  EXPECT_NE(a->out().find("Disconnected alice | Remaining: 0\n"), std::string::npos) << a->out();
}

TEST_F(Cluster, NameOnNoNodeDoesntExist) {
  auto nodes = start_nodes(2);
  auto alice = connect(*nodes[0], "alice", "alice");
  auto bob = connect(*nodes[1], "bob", "bob");
  ASSERT_EQ(wait_count(*nodes[0], 2), 2);
  size_t from = nodes[0]->out().size();
  // Differs from bob only in case: not found on any node.
  ASSERT_TRUE(alice->send_text(envelope("chat", "hi", "", "Bob")));
  ASSERT_TRUE(nodes[0]->wait_for_out("forwarded\n", 5s, from));
  EXPECT_EQ(nodes[0]->out().substr(from), "doesnt exist :  Bob\nforwarded\n");
  EXPECT_FALSE(bob->read_text(300ms));
}

// Many senders at once on both nodes: their messages travel in shared
// batches, and each recipient must still see its sender's messages once each,
// in order, with every outcome reported as a delivery.
TEST_F(Cluster, ManySendersAtOnceKeepEachSendersOrder) {
  auto nodes = start_nodes(2);
  constexpr int kPairs = 6;
  constexpr int kMessages = 150;
  std::vector<std::unique_ptr<WsClient>> senders, recipients;
  for (int i = 0; i < kPairs; ++i) {
    // Pair i: the sender on one node, its recipient on the other, both ways.
    ServerProcess& from = *nodes[i % 2];
    ServerProcess& to = *nodes[1 - i % 2];
    senders.push_back(connect(from, "s" + std::to_string(i), "s" + std::to_string(i)));
    recipients.push_back(connect(to, "r" + std::to_string(i), "r" + std::to_string(i)));
  }
  for (auto& node : nodes) ASSERT_EQ(wait_count(*node, 2 * kPairs), 2 * kPairs);
  for (int m = 0; m < kMessages; ++m) {
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_TRUE(
          senders[i]->send_text(envelope("chat", std::to_string(m), "", "r" + std::to_string(i))));
    }
  }
  for (int i = 0; i < kPairs; ++i) {
    for (int m = 0; m < kMessages; ++m) {
      ASSERT_EQ(
          recipients[i]->read_text(),
          envelope("chat", std::to_string(m), "s" + std::to_string(i), "r" + std::to_string(i)))
          << "pair " << i;
    }
    EXPECT_FALSE(recipients[i]->read_text(100ms)) << "pair " << i << ": a message came twice";
  }
  for (auto& node : nodes) {
    EXPECT_EQ(node->out().find("SEND MESSAGE FAILED"), std::string::npos) << node->out();
    EXPECT_EQ(node->out().find("doesnt exist"), std::string::npos) << node->out();
  }
}

TEST_F(Cluster, CountIsTheClusterTotalOnEveryNode) {
  auto nodes = start_nodes(3);
  auto a1 = connect(*nodes[0], "a1", "a1");
  auto b1 = connect(*nodes[1], "b1", "b1");
  auto b2 = connect(*nodes[1], "b2", "b2");
  for (auto& node : nodes) EXPECT_EQ(wait_count(*node, 3), 3);
  // Local totals on the console stay local.
  EXPECT_TRUE(nodes[1]->wait_for_out("New Connection: b2 | Total: 2\n"));
  b1->raw().close();
  ASSERT_TRUE(nodes[1]->wait_for_out("Disconnected b1 | Remaining: 1\n"));
  for (auto& node : nodes) EXPECT_EQ(wait_count(*node, 2), 2);
}

// Signed names hold on every node: a token is checked where its client
// connects, and names admitted on different nodes reach each other.
TEST_F(Cluster, EveryNodeChecksTokens) {
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  for (int i = 0; i < 2; ++i) {
    ServerProcess::Config config;
    config.env = {"CHAT_RELAY_NATS=" + nats_->url(),
                  "CHAT_RELAY_TOKEN_KEYS=" + kTokenKey + "," + kTokenKey2};
    nodes.push_back(ServerProcess::start(std::move(config)));
    ASSERT_TRUE(nodes.back()->running());
  }
  const std::string alice_token = mint_token(kTokenKey, "alice");
  const std::string bob_token = mint_token(kTokenKey2, "bob");
  ASSERT_FALSE(alice_token.empty());
  ASSERT_FALSE(bob_token.empty());
  for (auto& node : nodes) {
    WsClient no_token(node->port(), "bob");
    EXPECT_EQ(no_token.handshake().status, 403);
    WsClient wrong_name(node->port(), "bob?token=" + alice_token);
    EXPECT_EQ(wrong_name.handshake().status, 403);
    EXPECT_TRUE(node->wait_for_count("Upgrade Error for bob : \n", 2));
  }
  auto alice = connect(*nodes[0], "alice?token=" + alice_token, "alice");
  auto bob = connect(*nodes[1], "bob?token=" + bob_token, "bob");
  ASSERT_EQ(wait_count(*nodes[0], 2), 2);
  ASSERT_TRUE(alice->send_text(envelope("chat", "hi", "", "bob")));
  EXPECT_EQ(bob->read_text(), envelope("chat", "hi", "alice", "bob"));
  for (auto& node : nodes) EXPECT_EQ(node->out().find(alice_token), std::string::npos);
}

TEST_F(Cluster, NewestRegistrationTakesTheNameOver) {
  auto nodes = start_nodes(2);
  ServerProcess& a = *nodes[0];
  ServerProcess& b = *nodes[1];
  auto alice = connect(a, "alice", "alice");
  auto old_bob = connect(a, "bob", "bob");
  ASSERT_EQ(wait_count(b, 2), 2);
  auto new_bob = connect(b, "bob", "bob");
  // A drops its entry for bob once its view has B's newer claim. B's claims
  // made afterwards come after that one in the bucket, so once A counts them
  // the name has moved. (While it moves, A counts bob twice for a moment:
  // with two of them, A's count reaches 4 only afterwards.)
  auto m1 = connect(b, "m1", "m1");
  auto m2 = connect(b, "m2", "m2");
  ASSERT_EQ(wait_count(a, 4), 4);
  ASSERT_EQ(wait_count(b, 4), 4);
  ASSERT_TRUE(alice->send_text(envelope("chat", "one", "", "bob")));
  EXPECT_EQ(new_bob->read_text(), envelope("chat", "one", "alice", "bob"));
  EXPECT_FALSE(old_bob->read_text(300ms));
  // The old connection was neither closed nor unregistered: it still sends.
  EXPECT_EQ(a.out().find("Disconnected bob"), std::string::npos);
  ASSERT_TRUE(old_bob->send_text(envelope("chat", "still here", "", "alice")));
  EXPECT_EQ(alice->read_text(), envelope("chat", "still here", "bob", "alice"));
  // When the old one leaves, the new registration stays.
  old_bob->raw().close();
  ASSERT_TRUE(a.wait_for_out("Disconnected bob | Remaining: 1\n"));
  // Whatever A wrote to the bucket when the old one left is there before a
  // claim A makes afterwards: once B has that claim, a wrong release of bob
  // would have been made.
  auto marker = connect(a, "marker", "marker");
  ASSERT_EQ(wait_count(b, 5), 5);
  ASSERT_TRUE(alice->send_text(envelope("chat", "two", "", "bob")));
  EXPECT_EQ(new_bob->read_text(), envelope("chat", "two", "alice", "bob"));
  EXPECT_EQ(wait_count(b, 5), 5);
}

TEST_F(Cluster, SimultaneousClaimsEndWithOneOwner) {
  auto nodes = start_nodes(2);
  auto alice = connect(*nodes[0], "alice", "alice");
  for (int round = 0; round < 5; ++round) {
    std::string name = "twin" + std::to_string(round);
    auto on_a = std::make_unique<WsClient>(nodes[0]->port(), name);
    auto on_b = std::make_unique<WsClient>(nodes[1]->port(), name);
    ASSERT_TRUE(on_a->ok() && on_b->ok());
    ASSERT_EQ(wait_count(*nodes[0], 2), 2) << name;
    ASSERT_EQ(wait_count(*nodes[1], 2), 2) << name << "\nA:\n"
                                           << nodes[0]->out() << "\nB:\n"
                                           << nodes[1]->out() << nodes[0]->err() << "\n----\n"
                                           << nodes[1]->err();
    ASSERT_TRUE(alice->send_text(envelope("chat", "x", "", name)));
    auto got_a = on_a->read_text(1s);
    auto got_b = on_b->read_text(got_a ? 200ms : 1s);
    EXPECT_NE(got_a.has_value(), got_b.has_value()) << name;
    on_a->raw().close();
    on_b->raw().close();
    ASSERT_EQ(wait_count(*nodes[0], 1), 1);
  }
}

TEST_F(ClusterSlow, KilledNodeLosesItsNamesWithinTenSeconds) {
  auto nodes = start_nodes(2);
  auto alice = connect(*nodes[0], "alice", "alice");
  auto bob = connect(*nodes[1], "bob", "bob");
  ASSERT_EQ(wait_count(*nodes[0], 2), 2);
  ::kill(nodes[1]->pid(), SIGKILL);
  auto killed = Clock::now();
  EXPECT_EQ(wait_count(*nodes[0], 1, 10s), 1);
  EXPECT_LT(Clock::now() - killed, 10s);
  size_t from = nodes[0]->out().size();
  ASSERT_TRUE(alice->send_text(envelope("chat", "hi", "", "bob")));
  ASSERT_TRUE(nodes[0]->wait_for_out("forwarded\n", 5s, from));
  EXPECT_EQ(nodes[0]->out().substr(from), "doesnt exist :  bob\nforwarded\n");
}

// Before the heartbeats tell that a node is dead, NATS already knows that
// nobody listens on its subject: a message for its name reports "doesnt
// exist" as soon as NATS says so, long before liveness would. The sender's
// session has gone on meanwhile, so the line comes after "forwarded".
TEST_F(Cluster, NodeJustKilledAnswersDoesntExistAtOnce) {
  auto nodes = start_nodes(2);
  auto alice = connect(*nodes[0], "alice", "alice");
  auto bob = connect(*nodes[1], "bob", "bob");
  ASSERT_EQ(wait_count(*nodes[0], 2), 2);
  std::optional<long> both = nats_->connections();
  ASSERT_TRUE(both && *both % 2 == 0) << "two alike nodes";
  ::kill(nodes[1]->pid(), SIGKILL);
  // Until NATS has seen B's connections close it would take the message
  // for B's subscription.
  auto deadline = Clock::now() + 5s;
  while (nats_->connections() != *both / 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(nats_->connections(), *both / 2);
  size_t from = nodes[0]->out().size();
  auto sent = Clock::now();
  ASSERT_TRUE(alice->send_text(envelope("chat", "hi", "", "bob")));
  ASSERT_TRUE(nodes[0]->wait_for_out("doesnt exist :  bob\n", 5s, from));
  EXPECT_LT(Clock::now() - sent, 1500ms);
  EXPECT_EQ(nodes[0]->out().substr(from), "forwarded\ndoesnt exist :  bob\n");
}

// A node that cannot listen ends as a single one does, while its cluster
// threads are running: status 1 and the one log line, with no crash and no
// sanitizer report from under those threads.
TEST_F(Cluster, NodeOnABusyPortEndsWithStatusOneAndTheLogLine) {
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  socklen_t length = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length);
  std::string busy = std::to_string(ntohs(addr.sin6_port));
  // The threads are at different points of their start each time.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto node =
        ServerProcess::start({.args = {"-p", busy}, .env = {"CHAT_RELAY_NATS=" + nats_->url()}});
    EXPECT_EQ(node->wait_exit(10s), 1);
    EXPECT_EQ(node->out(), "\nserver started at port : " + busy + " \nWebsite mode : true");
    std::string err = node->err();
    // The features line, then the reason, each after the date and time,
    // "2006/01/02 15:04:05 ".
    size_t second = err.find('\n') + 1;
    ASSERT_GT(second, 20u) << err;
    ASSERT_GT(err.size(), second + 20) << err;
    EXPECT_EQ(err.substr(20, second - 20),
              "optional features on: cluster via " + nats_->url() + "\n");
    EXPECT_EQ(err.substr(second + 20),
              "cannot listen on port \"" + busy + "\": bind: address already in use\n");
  }
  ::close(holder);
}

// A node that holds the name but does not answer (stopped, not dead): the
// sender's messages go on being read, up to the number one sender may have
// unanswered; nothing is reported on a timer, and liveness, once it finds
// the node dead, reports every unanswered message failed, in order. Only
// then is the sender's next message read, and the name no longer routes.
TEST_F(ClusterSlow, StoppedNodeHoldsUpNoSenderUntilItsLimitAndLivenessReportsIt) {
  auto nodes = start_nodes(2);
  auto alice = connect(*nodes[0], "alice", "alice");
  auto bob = connect(*nodes[1], "bob", "bob");
  ASSERT_EQ(wait_count(*nodes[0], 2), 2);
  ::kill(nodes[1]->pid(), SIGSTOP);
  if (!wait_stopped(nodes[1]->pid())) {
    ::kill(nodes[1]->pid(), SIGCONT);
    FAIL() << "the node did not stop";
  }
  size_t from = nodes[0]->out().size();
  const int limit = static_cast<int>(kMaxUnansweredPerSender);
  auto sent = Clock::now();
  bool sending = true;
  for (int i = 0; i <= limit && sending; ++i) {
    sending = alice->send_text(envelope("chat", std::to_string(i), "", "bob"));
  }
  sending = sending && alice->send_text(envelope("chat", "last", "", "nobody"));
  // Read without waiting for answers, up to the limit.
  bool read = nodes[0]->wait_for_count("forwarded\n", limit - 1, 2s);
  bool reported = nodes[0]->wait_for_out("doesnt exist :  nobody\n", 15s, from);
  auto waited = Clock::now() - sent;
  ::kill(nodes[1]->pid(), SIGCONT);
  ASSERT_TRUE(sending && read && reported) << nodes[0]->out().substr(from) << nodes[0]->err();
  // The node was heard within the last beat before it stopped.
  EXPECT_GE(waited, kNodeTimeout - kHeartbeatInterval);
  std::string expected;
  for (int i = 0; i < limit - 1; ++i) expected += "forwarded\n";
  for (int i = 0; i < limit; ++i) {
    expected +=
        "SEND MESSAGE FAILED error :  cluster: the recipient's node was lost before it "
        "answered\n";
  }
  expected += "forwarded\ndoesnt exist :  bob\nforwarded\ndoesnt exist :  nobody\nforwarded\n";
  EXPECT_EQ(nodes[0]->out().substr(from), expected);
}

// Every message up to the incoming bound crosses nodes through a server with
// the shipped configuration. Against a server with the default payload limit
// the node says at connect that its limit is too small, and a message that
// does not fit is reported failed on the sender's node.
TEST(ClusterPayload, FullSizeMessagesCrossWhereTheServerTakesThem) {
  if (nats_binary().empty()) GTEST_SKIP() << "nats-server is not installed";
  for (bool shipped : {true, false}) {
    SCOPED_TRACE(shipped ? "shipped configuration" : "server defaults");
    NatsServer nats(shipped);
    ASSERT_TRUE(nats.start());
    auto a = start_node(nats.url());
    auto b = start_node(nats.url());
    WsClient alice(a->port(), "alice");
    WsClient bob(b->port(), "bob");
    ASSERT_TRUE(alice.ok() && bob.ok());
    ASSERT_EQ(wait_count(*a, 2), 2);
    // The frame's payload is exactly at the bound.
    std::string head = envelope("chat", "", "", "bob");
    std::string big(ws::kMaxMessageBytes - head.size(), 'x');
    std::string message = envelope("chat", big, "", "bob");
    ASSERT_EQ(message.size(), ws::kMaxMessageBytes);
    ASSERT_TRUE(alice.send_text(message));
    ASSERT_TRUE(alice.send_text(envelope("chat", "small", "", "bob")));
    if (shipped) {
      EXPECT_EQ(bob.read_text(), envelope("chat", big, "alice", "bob"));
      EXPECT_EQ(bob.read_text(), envelope("chat", "small", "alice", "bob"));
      EXPECT_EQ(a->err().find("max_payload"), std::string::npos) << a->err();
      EXPECT_EQ(a->out().find("SEND MESSAGE FAILED"), std::string::npos);
    } else {
      EXPECT_EQ(bob.read_text(), envelope("chat", "small", "alice", "bob"));
      EXPECT_TRUE(
          a->wait_for_out("SEND MESSAGE FAILED error :  cluster: cannot send to the "
                          "recipient's node: "));
      EXPECT_NE(a->err().find("cluster: the NATS server takes messages up to 1048576 bytes "
                              "(max_payload)"),
                std::string::npos)
          << a->err();
    }
  }
}

// A restart of NATS, with its storage kept or lost: the nodes reconnect,
// rebuild the cluster view from what each holds, and deliver every message once.
class ClusterRestart : public Cluster, public ::testing::WithParamInterface<bool> {};
// With the storage lost (true) the rebuilt view must not drop a name held on
// another node before that node has claimed it again.
INSTANTIATE_TEST_SUITE_P(ClusterSlow, ClusterRestart, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StoreLost" : "StoreKept"; });

TEST_P(ClusterRestart, NodesReconnectAndDeliverOnce) {
  auto nodes = start_nodes(2);
  auto alice = connect(*nodes[0], "alice", "alice");
  auto bob = connect(*nodes[1], "bob", "bob");
  // Each way needs the sender's node to know the recipient.
  for (auto& node : nodes) ASSERT_EQ(wait_count(*node, 2), 2);
  ASSERT_TRUE(alice->send_text(envelope("chat", "before", "", "bob")));
  EXPECT_EQ(bob->read_text(), envelope("chat", "before", "alice", "bob"));
  // Its answer must be back before NATS goes, or it is a failure for A. B
  // answers on the connection that carries bob's reply, before the reply:
  // once alice has the reply, A has the answer.
  ASSERT_TRUE(bob->send_text(envelope("chat", "ack", "", "alice")));
  ASSERT_EQ(alice->read_text(), envelope("chat", "ack", "bob", "alice"))
      << nodes[1]->out() << nodes[1]->err();

  nats_->stop();
  for (auto& node : nodes) {
    auto deadline = Clock::now() + 5s;
    while (node->err().find("lost the NATS connection") == std::string::npos &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(node->err().find("lost the NATS connection"), std::string::npos);
  }
  // Alone, a node serves its own clients and knows no remote names.
  EXPECT_EQ(wait_count(*nodes[0], 1), 1);
  size_t from = nodes[0]->out().size();
  ASSERT_TRUE(alice->send_text(envelope("chat", "away", "", "bob")));
  ASSERT_TRUE(nodes[0]->wait_for_out("forwarded\n", 5s, from));
  EXPECT_EQ(nodes[0]->out().substr(from), "doesnt exist :  bob\nforwarded\n");

  if (GetParam()) nats_->wipe_store();
  ASSERT_TRUE(nats_->start());
  for (auto& node : nodes) EXPECT_EQ(wait_count(*node, 2, 10s), 2);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(alice->send_text(envelope("chat", "after" + std::to_string(i), "", "bob")));
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(bob->read_text(), envelope("chat", "after" + std::to_string(i), "alice", "bob"))
        << nodes[0]->out().substr(from) << nodes[0]->err() << nodes[1]->err();
  }
  EXPECT_FALSE(bob->read_text(500ms)) << "a message came twice";
  // Each loss was reported once.
  for (auto& node : nodes) {
    std::string err = node->err();
    size_t first = err.find("lost the NATS connection");
    EXPECT_EQ(err.find("lost the NATS connection", first + 1), std::string::npos) << err;
  }
}

TEST_F(ClusterSlow, NodeStartedWithoutNatsServesLocallyAndJoinsLater) {
  nats_->stop();
  auto lone = start_node(nats_->url());
  ASSERT_TRUE(lone->running());
  EXPECT_TRUE(lone->wait_for_out("Website mode : true"));
  EXPECT_TRUE(lone->wait_for_err("cannot reach NATS")) << lone->err();
  auto alice = connect(*lone, "alice", "alice");
  auto carol = connect(*lone, "carol", "carol");
  ASSERT_TRUE(alice->send_text(envelope("chat", "local", "", "carol")));
  EXPECT_EQ(carol->read_text(), envelope("chat", "local", "alice", "carol"));
  EXPECT_EQ(count_of(*lone), 2);

  ASSERT_TRUE(nats_->start());
  auto other = start_node(nats_->url());
  auto bob = connect(*other, "bob", "bob");
  EXPECT_EQ(wait_count(*other, 3, 10s), 3);
  EXPECT_EQ(wait_count(*lone, 3, 10s), 3);
  ASSERT_TRUE(alice->send_text(envelope("chat", "joined", "", "bob")));
  EXPECT_EQ(bob->read_text(), envelope("chat", "joined", "alice", "bob"));
}

// A NATS address that accepts connections but never speaks: each connection
// attempt waits out its time-out, and the node must still be serving within a
// few seconds, whatever its number of event loops.
TEST_F(ClusterSlow, SilentNatsDelaysStartByOneTimeoutAtMost) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 256), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto started = Clock::now();
  auto node = start_node("nats://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  std::optional<long> count;
  while (!count && Clock::now() - started < 20s) {
    count = count_of(*node);
    if (!count) std::this_thread::sleep_for(50ms);
  }
  auto waited = Clock::now() - started;
  ::close(listener);
  EXPECT_EQ(count, 0);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(node->wait_for_err("cannot reach NATS")) << node->err();
}

// With metrics on, each node counts what crossed: the sender's node the
// forward's outcome, the recipient's node the write.
TEST_F(Cluster, MetricsCountForwardsOnTheSenderAndWritesWhereTheRecipientIs) {
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  std::vector<int> metrics_ports;
  const std::string kAt = "serving metrics at http://127.0.0.1:";
  for (int i = 0; i < 2; ++i) {
    ServerProcess::Config config;
    config.env = {"CHAT_RELAY_NATS=" + nats_->url(), "CHAT_RELAY_METRICS=127.0.0.1:0"};
    nodes.push_back(ServerProcess::start(std::move(config)));
    ASSERT_TRUE(nodes.back()->wait_for_err(kAt)) << nodes.back()->err();
    std::string err = nodes.back()->err();
    metrics_ports.push_back(std::atoi(err.c_str() + err.find(kAt) + kAt.size()));
  }
  // The value of one sample of a node's scrape, or "" when it has none.
  auto sample = [&](int node, const std::string& name) -> std::string {
    auto r = http_get(metrics_ports[node], "/metrics");
    if (!r) return "";
    size_t at = r->body.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return r->body.substr(at, r->body.find('\n', at) - at);
  };
  auto alice = connect(*nodes[0], "alice", "alice");
  auto bob = connect(*nodes[1], "bob", "bob");
  ASSERT_EQ(wait_count(*nodes[0], 2), 2);
  for (std::string_view text : {"one", "two"}) {
    ASSERT_TRUE(alice->send_text(envelope("chat", text, "", "bob")));
    EXPECT_EQ(bob->read_text(), envelope("chat", text, "alice", "bob"));
  }
  ASSERT_TRUE(nodes[0]->wait_for_count("forwarded\n", 2));
  const std::string delivered = "chat_relay_cluster_forwards_total{outcome=\"delivered\"}";
  const std::string no_answer = "chat_relay_cluster_forwards_total{outcome=\"no_answer\"}";
  // A forward is counted when its answer comes, which may be after the
  // sender's node has gone on ("forwarded").
  auto wait_sample = [&](int node, const std::string& name, const std::string& value) {
    auto deadline = Clock::now() + 5s;
    while (sample(node, name) != value && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return sample(node, name);
  };
  EXPECT_EQ(wait_sample(0, delivered, "2"), "2");
  EXPECT_EQ(sample(0, "chat_relay_messages_relayed_total"), "0");
  EXPECT_EQ(sample(1, "chat_relay_messages_relayed_total"), "2");
  EXPECT_EQ(sample(1, delivered), "0");

  // A node that does not answer: the forward ends when liveness finds the
  // node dead.
  ::kill(nodes[1]->pid(), SIGSTOP);
  if (!wait_stopped(nodes[1]->pid())) {
    ::kill(nodes[1]->pid(), SIGCONT);
    FAIL() << "the node did not stop";
  }
  ASSERT_TRUE(alice->send_text(envelope("chat", "three", "", "bob")));
  bool failed = nodes[0]->wait_for_out("SEND MESSAGE FAILED", kNodeTimeout + 5s);
  ::kill(nodes[1]->pid(), SIGCONT);
  ASSERT_TRUE(failed);
  EXPECT_EQ(sample(0, no_answer), "1");
  EXPECT_EQ(sample(0, delivered), "2");
}

}  // namespace
}  // namespace chat_relay::testing
