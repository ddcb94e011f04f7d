// Cluster mode across separate hosts: nats-server and every chat-relay node
// on a network namespace of its own, joined by a bridge (tests/e2e/hosts.hpp),
// so that nothing between them can pass through a loopback device. Then what
// a network does to them: a node cut off from NATS, latency between hosts,
// and a NATS server of a three-server cluster killed under load. Each test
// checks what clients see during the fault and after it heals. Clients talk
// to their own node on its host's loopback, as a client next to it would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/hosts.hpp"

namespace chat_relay::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNatsPort = 4222;
constexpr int kNatsMonitorPort = 8222;
constexpr int kNatsRoutePort = 6222;

std::string envelope(std::string_view msg_type, std::string_view message, std::string_view from,
                     std::string_view to) {
  return "{\"msg_type\":\"" + std::string(msg_type) + "\",\"message\":\"" + std::string(message) +
         "\",\"from\":\"" + std::string(from) + "\",\"to\":\"" + std::string(to) + "\"}";
}

// The `message` field of an envelope the relay wrote ("" if none).
std::string message_of(const std::string& text) {
  constexpr std::string_view kField = "\"message\":\"";
  size_t start = text.find(kField);
  if (start == std::string::npos) return "";
  start += kField.size();
  return text.substr(start, text.find('"', start) - start);
}

std::string nats_binary() {
  for (const char* p :
       {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// A client's messages as received, in order. Its reads keep a frame that
// has only partly arrived when the time runs out, for the next read: reading
// frame by frame with short time-outs under load, a frame's head may have
// come and the rest not yet, and a read that dropped the head would lose
// every later frame of the connection.
struct Inbox {
  std::vector<std::string> messages;
  std::string pending;  // bytes of frames not complete yet

  // The next text or binary message, or nullopt when none is whole within
  // `timeout` (or the connection ended).
  std::optional<std::string> read(WsClient& client, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto frame = take_frame()) {
        if (frame->first == 1 || frame->first == 2) return std::move(frame->second);
        if (frame->first == 8) return std::nullopt;
        continue;  // a ping or pong
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto bytes = client.raw().read_some(left);
      if (!bytes) return std::nullopt;
      pending += *bytes;
    }
  }
  // A whole server frame from `pending` (opcode, payload), if one is there.
  std::optional<std::pair<int, std::string>> take_frame() {
    if (pending.size() < 2) return std::nullopt;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(pending[i]); };
    size_t head = 2;
    uint64_t length = byte(1) & 0x7F;
    if (length >= 126) {
      size_t n = length == 126 ? 2 : 8;
      if (pending.size() < head + n) return std::nullopt;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | byte(head + i);
      head += n;
    }
    if (pending.size() < head + length) return std::nullopt;
    std::pair<int, std::string> frame{byte(0) & 0x0F, pending.substr(head, length)};
    pending.erase(0, head + length);
    return frame;
  }
  // Reads until nothing more comes for `quiet`.
  void drain(WsClient& client, std::chrono::milliseconds quiet = 300ms) {
    while (auto text = read(client, quiet)) messages.push_back(message_of(*text));
  }
  // Reads until `message` has come, at most `timeout`.
  void read_until(WsClient& client, const std::string& message, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!has(message) && Clock::now() < deadline) {
      if (auto text = read(client, 100ms)) messages.push_back(message_of(*text));
    }
  }
  // How many of "<prefix>0", "<prefix>1", ... came, each once and in that
  // order, with nothing else of that prefix between them (-1 if not so).
  int numbered(const std::string& prefix) const {
    int next = 0;
    for (const auto& m : messages) {
      if (!m.starts_with(prefix)) continue;
      if (m != prefix + std::to_string(next)) return -1;
      ++next;
    }
    return next;
  }
  bool has(const std::string& message) const {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  // The message that came more than once, if any.
  std::string duplicate() const {
    std::set<std::string> seen;
    for (const auto& m : messages) {
      if (!seen.insert(m).second) return m;
    }
    return "";
  }
};

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The NAME=value lines of an environment file.
std::vector<std::string> env_file(const std::string& path) {
  std::vector<std::string> env;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#' && line.find('=') != std::string::npos) env.push_back(line);
  }
  return env;
}

// The number after `"<field>": ` in a NATS monitoring reply (-1 if none).
long json_number(const std::string& body, std::string_view field) {
  std::string key = "\"" + std::string(field) + "\": ";
  size_t at = body.find(key);
  return at == std::string::npos ? -1 : std::atol(body.c_str() + at + key.size());
}

size_t failure_lines(const ServerProcess& node, size_t from) {
  std::string out = node.out().substr(from);
  return occurrences(out, "SEND MESSAGE FAILED error :  ") + occurrences(out, "doesnt exist :  ");
}

// Polls `done` until it holds, at most `timeout`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

class ClusterHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (nats_binary().empty())
      GTEST_SKIP() << "nats-server is not installed (apt-get install nats-server)";
    net_ = std::make_unique<Network>();
    ASSERT_TRUE(net_->ok()) << net_->error();
  }

  std::string add_host(const std::string& host, Network::Link link = Network::Link::kBridge) {
    std::string address = net_->add_host(host, link);
    EXPECT_FALSE(address.empty()) << net_->error();
    return address;
  }

  // One nats-server with JetStream on `host`, listening on every address
  // of that host only. With `routes`, a member of a cluster of that name.
  pid_t start_nats(const std::string& host, const std::vector<std::string>& routes = {}) {
    std::string store = net_->dir() + "/store-" + host;
    std::string conf = net_->dir() + "/" + host + ".conf";
    {
      std::ofstream file(conf);
      file << "server_name: " << host << "\nlisten: 0.0.0.0:" << kNatsPort
           << "\nhttp: 0.0.0.0:" << kNatsMonitorPort << "\njetstream { store_dir: \"" << store
           << "\" }\n";
      if (!routes.empty()) {
        file << "cluster {\n  name: chat_relay\n  listen: 0.0.0.0:" << kNatsRoutePort
             << "\n  routes: [";
        for (size_t i = 0; i < routes.size(); ++i) {
          file << (i ? ", " : " ") << "nats://" << routes[i] << ":" << kNatsRoutePort;
        }
        file << " ]\n}\n";
      }
    }
    return net_->spawn(host, {nats_binary(), "-c", conf}, net_->dir() + "/" + host + ".log");
  }

  // nats-server on host chat-<n> with deploy/cluster/nats-<n>.conf as
  // shipped, but for its store (a directory of the test's) and a monitoring
  // port for the test to look in.
  pid_t start_deployed_nats(const std::string& deploy, int n) {
    std::string host = "chat-" + std::to_string(n);
    std::string dir = net_->dir() + "/" + host;
    std::filesystem::create_directories(dir);
    std::string common = read_file(deploy + "nats-common.conf");
    constexpr std::string_view kStore = "store_dir: /var/lib/nats";
    size_t at = common.find(kStore);
    EXPECT_NE(at, std::string::npos) << common;
    if (at == std::string::npos) return -1;
    common.replace(at, kStore.size(), "store_dir: \"" + dir + "/store\"");
    std::ofstream(dir + "/nats-common.conf") << common;
    std::ofstream(dir + "/nats.conf") << read_file(deploy + "nats-" + std::to_string(n) + ".conf")
                                      << "\nhttp: 0.0.0.0:" << kNatsMonitorPort << "\n";
    return net_->spawn(host, {nats_binary(), "-c", dir + "/nats.conf"},
                       net_->dir() + "/" + host + ".log");
  }

  // JetStream on the server is ready to serve (in a cluster: it has a
  // leader of the cluster's metadata and is current with it).
  bool nats_healthy(const std::string& host) {
    RunOn on(*net_, host);
    auto r = http_get(kNatsMonitorPort, "/healthz");
    return r && r->status == 200 && r->body.find("ok") != std::string::npos;
  }
  bool wait_nats_healthy(const std::string& host, std::chrono::seconds timeout = 30s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (nats_healthy(host)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string nats_monitor(const std::string& host, std::string_view target) {
    RunOn on(*net_, host);
    auto r = http_get(kNatsMonitorPort, target);
    return r && r->status == 200 ? r->body : "";
  }
  std::string nats_log(const std::string& host) {
    std::ifstream file(net_->dir() + "/" + host + ".log");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  ServerProcess& start_node(const std::string& host, const std::string& urls,
                            std::vector<std::string> env = {}) {
    if (!urls.empty()) env.push_back("CHAT_RELAY_NATS=" + urls);
    RunOn on(*net_, host);
    EXPECT_TRUE(on.ok());
    nodes_.push_back(ServerProcess::start({.env = env}));
    EXPECT_TRUE(nodes_.back()->running());
    node_hosts_[nodes_.back().get()] = host;
    return *nodes_.back();
  }

  std::unique_ptr<WsClient> connect(ServerProcess& node, const std::string& name) {
    std::string line = "New Connection: " + name + " |";
    size_t before = occurrences(node.out(), line);
    RunOn on(*net_, node_hosts_.at(&node));
    auto client = std::make_unique<WsClient>(node.port(), name);
    EXPECT_TRUE(client->ok()) << name;
    EXPECT_TRUE(node.wait_for_count(line, before + 1));
    return client;
  }

  std::optional<long> count_of(ServerProcess& node) {
    RunOn on(*net_, node_hosts_.at(&node));
    auto r = http_get(node.port(), "/count");
    if (!r || r->status != 200 || !r->body.starts_with("{\"no\":")) return std::nullopt;
    return std::atol(r->body.c_str() + 6);
  }
  // Polls /count until it shows `expected`; returns the last value seen.
  long wait_count(ServerProcess& node, long expected, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    long last = -1;
    while (Clock::now() < deadline) {
      if (auto n = count_of(node)) last = *n;
      if (last == expected) return last;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  // Sends probes from `from` (on `node`) to `to_name` until one arrives
  // with no failure line on the sender's node: the whole path, down to the
  // event loop's own NATS connection, is back. A view that is whole again
  // says only that the main connections are.
  bool wait_crossing(ServerProcess& node, WsClient& from, const std::string& to_name, WsClient& to,
                     Inbox& inbox) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      size_t before = node.out().size();
      size_t handled = occurrences(node.out(), "forwarded\n");
      std::string probe = "probe " + std::to_string(attempt);
      if (!from.send_text(envelope("chat", probe, "", to_name))) return false;
      inbox.read_until(to, probe, 5s);
      if (inbox.has(probe) && node.wait_for_count("forwarded\n", handled + 1) &&
          failure_lines(node, before) == 0) {
        return true;
      }
    }
    return false;
  }

  // The layout most tests use: nats-server on host "nats", nodes on hosts
  // "a" and "b"; returns the NATS URL ("" on failure).
  std::string start_nats_and_two_hosts(Network::Link link_b = Network::Link::kBridge) {
    nats_address_ = add_host("nats");
    add_host("a");
    add_host("b", link_b);
    if (start_nats("nats") <= 0 || !wait_nats_healthy("nats")) {
      ADD_FAILURE() << "nats-server did not start:\n" << nats_log("nats");
      return "";
    }
    return "nats://" + nats_address_ + ":" + std::to_string(kNatsPort);
  }

  std::unique_ptr<Network> net_;
  std::string nats_address_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;  // stopped before the network goes
  std::map<const ServerProcess*, std::string> node_hosts_;
};

using ClusterHostsSlow = ClusterHosts;

// The nodes reach NATS at its address across the bridge, and nothing else:
// every client connection NATS has comes from a node's own address.
TEST_F(ClusterHosts, NodesOnSeparateHostsDeliverAcrossTheBridge) {
  std::string url = start_nats_and_two_hosts();
  ASSERT_FALSE(url.empty());
  const std::string& address_a = net_->address("a");
  const std::string& address_b = net_->address("b");
  ServerProcess& a = start_node("a", url);
  ServerProcess& b = start_node("b", url);
  auto alice = connect(a, "alice");
  auto bob = connect(b, "bob");
  ASSERT_EQ(wait_count(a, 2), 2);
  ASSERT_EQ(wait_count(b, 2), 2);
  ASSERT_TRUE(alice->send_text(envelope("chat", "hi", "", "bob")));
  EXPECT_EQ(bob->read_text(), envelope("chat", "hi", "alice", "bob"));
  ASSERT_TRUE(bob->send_text(envelope("re", "back", "", "alice")));
  EXPECT_EQ(alice->read_text(), envelope("re", "back", "bob", "alice"));

  std::string connz = nats_monitor("nats", "/connz?limit=1000");
  ASSERT_NE(connz.find("\"connections\""), std::string::npos) << connz;
  EXPECT_GE(occurrences(connz, "\"ip\": \"" + address_a + "\""), 2u) << connz;
  EXPECT_GE(occurrences(connz, "\"ip\": \"" + address_b + "\""), 2u) << connz;
  EXPECT_EQ(occurrences(connz, "\"ip\": \""),
            occurrences(connz, "\"ip\": \"" + address_a + "\"") +
                occurrences(connz, "\"ip\": \"" + address_b + "\""))
      << connz;
  for (ServerProcess* node : {&a, &b}) {
    EXPECT_EQ(node->out().find("SEND MESSAGE FAILED"), std::string::npos) << node->out();
    EXPECT_EQ(node->out().find("doesnt exist"), std::string::npos) << node->out();
  }
}

// The replica count of the names' bucket comes from the environment. A
// count the NATS servers cannot meet (three on a single server) leaves the
// node without a bucket, saying why once, and serving its own clients; the
// default is one; a count out of range ends the server at start-up, as any
// setting it cannot use.
TEST_F(ClusterHosts, BucketReplicasFromTheEnvironment) {
  std::string url = start_nats_and_two_hosts();
  ASSERT_FALSE(url.empty());
  ServerProcess& too_many = start_node("a", url, {"CHAT_RELAY_NATS_REPLICAS=3"});
  EXPECT_TRUE(
      too_many.wait_for_err("cluster: cannot create the key-value bucket chat_relay_names ("))
      << too_many.err();
  auto alice = connect(too_many, "alice");
  auto carol = connect(too_many, "carol");
  ASSERT_TRUE(alice->send_text(envelope("chat", "local", "", "carol")));
  EXPECT_EQ(carol->read_text(), envelope("chat", "local", "alice", "carol"));
  alice.reset();
  carol.reset();
  nodes_.clear();

  ServerProcess& single = start_node("b", url);
  auto bob = connect(single, "bob");
  EXPECT_EQ(wait_count(single, 1), 1);
  // The node serves its own clients before it has made the bucket.
  std::string jsz;
  size_t stream = std::string::npos;
  eventually(
      [&] {
        jsz = nats_monitor("nats", "/jsz?accounts=true&streams=true&config=true");
        stream = jsz.find("\"name\": \"KV_chat_relay_names\"");
        return stream != std::string::npos;
      },
      10s);
  ASSERT_NE(stream, std::string::npos) << jsz;
  EXPECT_EQ(json_number(jsz.substr(stream), "num_replicas"), 1);

  for (const char* bad : {"0", "6", "3x", "-1"}) {
    RunOn on(*net_, "b");
    auto node = ServerProcess::start(
        {.env = {"CHAT_RELAY_NATS=" + url, std::string("CHAT_RELAY_NATS_REPLICAS=") + bad}});
    EXPECT_EQ(node->wait_exit(10s), 1) << bad;
    EXPECT_EQ(node->out(), "") << bad;
    EXPECT_NE(node->err().find(std::string("CHAT_RELAY_NATS_REPLICAS \"") + bad +
                               "\": not a whole number from 1 to 5\n"),
              std::string::npos)
        << node->err();
  }
}

// Node A cut off from NATS by its host's firewall, then let through again:
// silently (a partition: A's connections look alive until something times
// out) or with resets (A learns at once).
class ClusterHostsCut : public ClusterHosts, public ::testing::WithParamInterface<Network::Cut> {
 protected:
};
INSTANTIATE_TEST_SUITE_P(ClusterHostsSlow, ClusterHostsCut,
                         ::testing::Values(Network::Cut::kDrop, Network::Cut::kReject),
                         [](const auto& info) {
                           return info.param == Network::Cut::kDrop ? "Dropped" : "Rejected";
                         });

// While it lasts, local delivery goes on on both sides, and a message to a
// name on the other side fails with its line: at once for a message sent
// before either side could know, and "doesnt exist" once each side's view
// has lost the other. After it heals the view is whole again and every
// message crosses, once each and in order.
TEST_P(ClusterHostsCut, NodeCutOffFromNatsAndBack) {
  std::string url = start_nats_and_two_hosts();
  ASSERT_FALSE(url.empty());
  ServerProcess& a = start_node("a", url);
  ServerProcess& b = start_node("b", url);
  auto alice = connect(a, "alice");
  auto carol = connect(a, "carol");
  auto bob = connect(b, "bob");
  auto dave = connect(b, "dave");
  ASSERT_EQ(wait_count(a, 4), 4);
  ASSERT_EQ(wait_count(b, 4), 4);
  ASSERT_TRUE(alice->send_text(envelope("chat", "before", "", "bob")));
  ASSERT_EQ(bob->read_text(), envelope("chat", "before", "alice", "bob"));
  ASSERT_TRUE(a.wait_for_out("forwarded\n"));

  ASSERT_TRUE(net_->cut("a", nats_address_, GetParam())) << net_->error();
  size_t a_from = a.out().size();
  size_t b_from = b.out().size();
  ASSERT_TRUE(alice->send_text(envelope("chat", "cut a2b", "", "bob")));
  ASSERT_TRUE(bob->send_text(envelope("chat", "cut b2a", "", "alice")));
  EXPECT_TRUE(eventually([&] { return failure_lines(a, a_from) == 1; }, 15s))
      << a.out().substr(a_from);
  EXPECT_TRUE(eventually([&] { return failure_lines(b, b_from) == 1; }, 15s))
      << b.out().substr(b_from);
  // Each side's view loses the other (A: B's heartbeats stop or the
  // connection is gone; B: A's heartbeats stop).
  EXPECT_EQ(wait_count(a, 2, 20s), 2) << a.err();
  EXPECT_EQ(wait_count(b, 2, 20s), 2) << b.err();
  ASSERT_TRUE(alice->send_text(envelope("chat", "local a", "", "carol")));
  EXPECT_EQ(carol->read_text(), envelope("chat", "local a", "alice", "carol"));
  ASSERT_TRUE(dave->send_text(envelope("chat", "local b", "", "bob")));
  EXPECT_EQ(bob->read_text(), envelope("chat", "local b", "dave", "bob"));
  size_t a_mid = a.out().size();
  size_t b_mid = b.out().size();
  ASSERT_TRUE(alice->send_text(envelope("chat", "away a2b", "", "bob")));
  ASSERT_TRUE(bob->send_text(envelope("chat", "away b2a", "", "alice")));
  EXPECT_TRUE(a.wait_for_out("doesnt exist :  bob\n", 5s, a_mid)) << a.out().substr(a_mid);
  EXPECT_TRUE(b.wait_for_out("doesnt exist :  alice\n", 5s, b_mid)) << b.out().substr(b_mid);

  ASSERT_TRUE(net_->heal("a")) << net_->error();
  EXPECT_EQ(wait_count(a, 4, 30s), 4) << a.err();
  EXPECT_EQ(wait_count(b, 4, 30s), 4) << b.err();
  Inbox to_alice, to_bob;
  ASSERT_TRUE(wait_crossing(a, *alice, "bob", *bob, to_bob)) << a.out().substr(a_mid) << a.err();
  ASSERT_TRUE(wait_crossing(b, *bob, "alice", *alice, to_alice))
      << b.out().substr(b_mid) << b.err();
  size_t a_healed = a.out().size();
  size_t b_healed = b.out().size();
  constexpr int kAfter = 20;
  for (int i = 0; i < kAfter; ++i) {
    ASSERT_TRUE(alice->send_text(envelope("chat", "a2b " + std::to_string(i), "", "bob")));
    ASSERT_TRUE(bob->send_text(envelope("chat", "b2a " + std::to_string(i), "", "alice")));
  }
  std::string last = std::to_string(kAfter - 1);
  to_bob.read_until(*bob, "a2b " + last, 10s);
  to_alice.read_until(*alice, "b2a " + last, 10s);
  // Whatever is still under way arrives now, or never.
  to_alice.drain(*alice, 1s);
  to_bob.drain(*bob);
  EXPECT_EQ(to_bob.numbered("a2b "), kAfter) << a.out().substr(a_healed) << a.err();
  EXPECT_EQ(to_alice.numbered("b2a "), kAfter) << b.out().substr(b_healed) << b.err();
  EXPECT_FALSE(to_alice.has("away b2a"));
  EXPECT_FALSE(to_bob.has("away a2b"));
  EXPECT_EQ(to_alice.duplicate(), "");
  EXPECT_EQ(to_bob.duplicate(), "");
  EXPECT_EQ(failure_lines(a, a_healed), 0u) << a.out().substr(a_healed);
  EXPECT_EQ(failure_lines(b, b_healed), 0u) << b.out().substr(b_healed);
}

// A name registered again on B while A, which holds it, is cut off: the
// newer registration is B's, and after the heal messages for the name go to
// B's client, never to A's. B, taking A for dead, deletes A's claims; A,
// back, sees its claim deleted and claims the name again, but only while
// nobody has claimed it since, so the older holder must not win.
TEST_P(ClusterHostsCut, NameTakenOverDuringTheCutStaysWithTheNewHolder) {
  std::string url = start_nats_and_two_hosts();
  ASSERT_FALSE(url.empty());
  ServerProcess& a = start_node("a", url);
  ServerProcess& b = start_node("b", url);
  auto alice = connect(a, "alice");
  auto old_carol = connect(a, "carol");
  auto bob = connect(b, "bob");
  ASSERT_EQ(wait_count(b, 3), 3);
  ASSERT_TRUE(net_->cut("a", nats_address_, GetParam())) << net_->error();
  ASSERT_EQ(wait_count(b, 1, 20s), 1);
  auto new_carol = connect(b, "carol");
  ASSERT_EQ(wait_count(b, 2), 2);
  ASSERT_TRUE(net_->heal("a")) << net_->error();
  // alice, bob and the one carol.
  EXPECT_EQ(wait_count(a, 3, 30s), 3) << a.err();
  EXPECT_EQ(wait_count(b, 3, 30s), 3) << b.err();
  ASSERT_TRUE(bob->send_text(envelope("chat", "from b", "", "carol")));
  ASSERT_TRUE(alice->send_text(envelope("chat", "from a", "", "carol")));
  Inbox to_new_carol, to_old_carol;
  to_new_carol.read_until(*new_carol, "from a", 5s);
  to_new_carol.drain(*new_carol);
  to_old_carol.drain(*old_carol);
  EXPECT_TRUE(to_new_carol.has("from a"));
  EXPECT_TRUE(to_new_carol.has("from b"));
  EXPECT_TRUE(to_old_carol.messages.empty()) << to_old_carol.messages.front();
}

// A message sent the moment A is cut off is reported failed on A (no answer
// came, or its lane's connection was gone); it must then never arrive. Not
// so today: the NATS client holds the publication, in the socket's buffer
// (dropped) or in its reconnection buffer (rejected), and sends it once the
// path is back, so bob gets a message that alice's node reported failed.
// (The same happens to a message sent just after the heal, before its event
// loop's connection is through again.) Disabled until forwarding guards against it; run with
// --gtest_also_run_disabled_tests.
TEST_P(ClusterHostsCut, MessageReportedFailedAtTheCutNeverArrives) {
  std::string url = start_nats_and_two_hosts();
  ASSERT_FALSE(url.empty());
  ServerProcess& a = start_node("a", url);
  ServerProcess& b = start_node("b", url);
  auto alice = connect(a, "alice");
  auto bob = connect(b, "bob");
  ASSERT_EQ(wait_count(a, 2), 2);
  ASSERT_EQ(wait_count(b, 2), 2);
  ASSERT_TRUE(net_->cut("a", nats_address_, GetParam())) << net_->error();
  size_t from = a.out().size();
  ASSERT_TRUE(alice->send_text(envelope("chat", "lost", "", "bob")));
  ASSERT_TRUE(eventually([&] { return failure_lines(a, from) == 1; }, 15s)) << a.out().substr(from);
  ASSERT_TRUE(net_->heal("a")) << net_->error();
  ASSERT_EQ(wait_count(a, 2, 30s), 2);
  ASSERT_EQ(wait_count(b, 2, 30s), 2);
  ASSERT_TRUE(alice->send_text(envelope("chat", "after", "", "bob")));
  Inbox to_bob;
  to_bob.read_until(*bob, "after", 10s);
  to_bob.drain(*bob, 1s);
  EXPECT_TRUE(to_bob.has("after"));
  EXPECT_FALSE(to_bob.has("lost")) << "reported on A as:\n" << a.out().substr(from);
}

// Host B behind a slow link (every packet to and from it delayed): cross-node
// messages take longer and nothing else changes. Both nodes stay in each
// other's view, every message crosses once and in its sender's order with
// no failure line, local delivery goes on beside them, a name registered on
// B meanwhile becomes reachable from A, and all of it holds once the link
// is fast again. A round trip longer than two seconds included: no outcome
// is decided by a timer.
TEST_F(ClusterHostsSlow, AddedLatencyBetweenHosts) {
  constexpr int kDelaysMs[] = {250, 1200};  // one way
  constexpr int kMessages = 10;
  std::string url = start_nats_and_two_hosts(Network::Link::kSlow);
  ASSERT_FALSE(url.empty());
  ServerProcess& a = start_node("a", url);
  ServerProcess& b = start_node("b", url);
  auto alice = connect(a, "alice");
  auto carol = connect(a, "carol");
  auto bob = connect(b, "bob");
  auto dave = connect(b, "dave");
  ASSERT_EQ(wait_count(a, 4), 4);
  ASSERT_EQ(wait_count(b, 4), 4);
  Inbox to_alice, to_bob;
  int first = 0;
  // Sends `kMessages` numbered on each way across nodes and on each node,
  // all at once, and reads them all.
  auto burst = [&] {
    for (int i = first; i < first + kMessages; ++i) {
      std::string n = std::to_string(i);
      ASSERT_TRUE(alice->send_text(envelope("chat", "a2b " + n, "", "bob")));
      ASSERT_TRUE(bob->send_text(envelope("chat", "b2a " + n, "", "alice")));
      ASSERT_TRUE(carol->send_text(envelope("chat", "local a " + n, "", "alice")));
      ASSERT_TRUE(dave->send_text(envelope("chat", "local b " + n, "", "bob")));
    }
    first += kMessages;
    std::string last = std::to_string(first - 1);
    to_bob.read_until(*bob, "a2b " + last, 30s);
    to_alice.read_until(*alice, "b2a " + last, 30s);
    to_bob.read_until(*bob, "local b " + last, 5s);
    to_alice.read_until(*alice, "local a " + last, 5s);
  };

  long names = 4;
  for (int delay : kDelaysMs) {
    SCOPED_TRACE(delay);
    ASSERT_TRUE(net_->set_delay("b", delay));
    // The delay is really there: a message to B takes at least that long.
    std::string timed = "timed " + std::to_string(delay);
    auto sent = Clock::now();
    ASSERT_TRUE(alice->send_text(envelope("chat", timed, "", "bob")));
    to_bob.read_until(*bob, timed, 10s);
    EXPECT_TRUE(to_bob.has(timed));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(delay));
    burst();
    EXPECT_EQ(count_of(a), names);
    EXPECT_EQ(count_of(b), names);
    std::string erin = "erin" + std::to_string(delay);
    auto newcomer = connect(b, erin);
    EXPECT_EQ(wait_count(a, ++names), names);
    ASSERT_TRUE(alice->send_text(envelope("chat", "to erin", "", erin)));
    Inbox to_erin;
    to_erin.read_until(*newcomer, "to erin", 10s);
    to_erin.drain(*newcomer);
    EXPECT_EQ(to_erin.messages, std::vector<std::string>{"to erin"});
    newcomer.reset();
    EXPECT_EQ(wait_count(a, --names), names);
  }

  ASSERT_TRUE(net_->set_delay("b", 0));
  burst();
  to_alice.drain(*alice);
  to_bob.drain(*bob);
  for (const char* prefix : {"a2b ", "local b "}) EXPECT_EQ(to_bob.numbered(prefix), first);
  for (const char* prefix : {"b2a ", "local a "}) EXPECT_EQ(to_alice.numbered(prefix), first);
  EXPECT_EQ(to_alice.duplicate(), "");
  EXPECT_EQ(to_bob.duplicate(), "");
  EXPECT_EQ(failure_lines(a, 0), 0u) << a.out();
  EXPECT_EQ(failure_lines(b, 0), 0u) << b.out();
}

// The recipient's node reaches NATS through one server of three, the
// sender's through another (the bucket kept by all three, so that it
// outlives the loss of one). Messages sent while the recipient's server
// hangs have left the sender's server and are lost when it is killed; the
// recipient's node reconnects to another server at once, alive all along
// by its heartbeats, and the sender's connection never dropped. Each of
// them is reported failed on the sender's node all the same (the
// recipient's event loop says it is back, and the sender's asks it which
// messages it has), none arrives, and messages sent afterwards cross.
TEST_F(ClusterHostsSlow, MessagesLostWithTheRecipientsNatsServerAreReportedFailed) {
  std::vector<std::string> servers;
  for (const char* host : {"nats-a", "nats-b", "nats-c"}) servers.push_back(add_host(host));
  add_host("a");
  add_host("b");
  pid_t hung = start_nats("nats-a", servers);  // the recipient's
  ASSERT_GT(hung, 0);
  ASSERT_GT(start_nats("nats-b", servers), 0);  // the sender's
  ASSERT_GT(start_nats("nats-c", servers), 0);
  for (const char* host : {"nats-a", "nats-b", "nats-c"}) {
    ASSERT_TRUE(wait_nats_healthy(host)) << nats_log(host);
  }
  auto url = [](const std::string& address) {
    return "nats://" + address + ":" + std::to_string(kNatsPort);
  };
  // Node A is given its own server only, and learns of the others from it.
  ServerProcess& a = start_node("a", url(servers[0]), {"CHAT_RELAY_NATS_REPLICAS=3"});
  ServerProcess& b = start_node("b", url(servers[1]),
                                {"CHAT_RELAY_NATS_REPLICAS=3", "CHAT_RELAY_METRICS=127.0.0.1:0"});
  auto alice = connect(a, "alice");
  auto bob = connect(b, "bob");
  ASSERT_EQ(wait_count(a, 2, 30s), 2) << a.err();
  ASSERT_EQ(wait_count(b, 2, 30s), 2) << b.err();
  Inbox to_alice;
  ASSERT_TRUE(wait_crossing(b, *bob, "alice", *alice, to_alice)) << b.out() << b.err();
  // Every answer is in before the server hangs (a message delivered whose
  // answer is lost is reported failed as well): B counts each forward's
  // outcome when it comes.
  const std::string kAt = "serving metrics at http://127.0.0.1:";
  ASSERT_NE(b.err().find(kAt), std::string::npos) << b.err();
  int metrics_port = std::atoi(b.err().c_str() + b.err().find(kAt) + kAt.size());
  auto outcomes = [&] {
    RunOn on(*net_, "b");
    auto r = http_get(metrics_port, "/metrics");
    long n = 0;
    constexpr std::string_view kForwards = "\nchat_relay_cluster_forwards_total{";
    for (size_t at = r ? r->body.find(kForwards) : std::string::npos; at != std::string::npos;
         at = r->body.find(kForwards, at + 1)) {
      n += std::atol(r->body.c_str() + r->body.find("} ", at) + 2);
    }
    return n;
  };
  ASSERT_TRUE(eventually(
      [&] { return outcomes() == static_cast<long>(occurrences(b.out(), "forwarded\n")); }, 5s));

  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  ASSERT_TRUE(wait_stopped(hung));
  size_t from = b.out().size();
  size_t handled = occurrences(b.out(), "forwarded\n");
  constexpr size_t kLost = 5;
  for (size_t i = 0; i < kLost; ++i) {
    ASSERT_TRUE(bob->send_text(envelope("chat", "lost " + std::to_string(i), "", "alice")));
  }
  ASSERT_TRUE(b.wait_for_count("forwarded\n", handled + kLost));
  // Past B's server, into the route's socket to the hung one.
  std::this_thread::sleep_for(300ms);
  net_->stop(hung);
  EXPECT_TRUE(eventually([&] { return failure_lines(b, from) == kLost; }, 15s))
      << b.out().substr(from) << b.err();
  EXPECT_EQ(occurrences(b.out().substr(from),
                        "SEND MESSAGE FAILED error :  cluster: the recipient's node lost its NATS "
                        "connection before it answered\n"),
            kLost)
      << b.out().substr(from);
  ASSERT_TRUE(wait_crossing(b, *bob, "alice", *alice, to_alice)) << b.out().substr(from) << b.err();
  to_alice.drain(*alice);
  for (size_t i = 0; i < kLost; ++i) EXPECT_FALSE(to_alice.has("lost " + std::to_string(i)));
}

// One sender's messages: each numbered, with the time it was sent.
struct Sent {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
};

// Three NATS servers in a cluster (routes between all three, JetStream on
// each, the names' bucket kept by all three) and three nodes, each given all
// three URLs. Under a steady load across nodes, the server that leads the
// bucket is killed. The view has settled again once every connection the
// nodes had is back on the two others (their client count is what the three
// had), every node counts every name again, and each pair has had a message
// through that was sent after that (a connection is counted as soon as it
// is made, before its subscriptions are in place). Every message is
// checked: none comes twice or out of its sender's order, each one sent
// after the view settled arrives, and each one lost got a failure line on
// its sender's node; a name registered after the loss is reachable from
// another node.
TEST_F(ClusterHostsSlow, NatsServerKilledUnderLoad) {
  // The example of deploy/cluster/ as shipped: its addresses, its NATS
  // configuration and the nodes' environment, a NATS server and a node on
  // each of three hosts.
  net_ = std::make_unique<Network>("10.0.0.", 11);
  ASSERT_TRUE(net_->ok()) << net_->error();
  std::string deploy = source_dir() + "/deploy/cluster/";
  std::vector<std::string> env = env_file(deploy + "chat-relay.env");
  std::map<std::string, pid_t> nats_pids;      // by server name
  std::map<std::string, std::string> host_of;  // server name -> host
  for (int n = 1; n <= 3; ++n) {
    std::string host = "chat-" + std::to_string(n);
    std::string name = "nats-" + std::to_string(n);
    add_host(host);
    host_of[name] = host;
  }
  for (int n = 1; n <= 3; ++n) {
    nats_pids["nats-" + std::to_string(n)] = start_deployed_nats(deploy, n);
    ASSERT_GT(nats_pids["nats-" + std::to_string(n)], 0);
  }
  for (const auto& [name, host] : host_of) ASSERT_TRUE(wait_nats_healthy(host)) << nats_log(host);
  std::vector<ServerProcess*> nodes;
  for (const auto& [name, host] : host_of) nodes.push_back(&start_node(host, "", env));
  constexpr int kPairs = 4;
  std::vector<std::unique_ptr<WsClient>> senders, recipients;
  for (int i = 0; i < kPairs; ++i) {
    // Pair i: the sender on one node, its recipient on the next.
    senders.push_back(connect(*nodes[i % 3], "s" + std::to_string(i)));
    recipients.push_back(connect(*nodes[(i + 1) % 3], "r" + std::to_string(i)));
  }
  for (ServerProcess* node : nodes) ASSERT_EQ(wait_count(*node, 2 * kPairs, 30s), 2 * kPairs);

  // The bucket is kept by three servers; one of them leads it.
  std::string leader;
  for (const auto& [name, host] : host_of) {
    std::string jsz = nats_monitor(host, "/jsz?accounts=true&streams=true&config=true");
    size_t stream = jsz.find("\"name\": \"KV_chat_relay_names\"");
    if (stream == std::string::npos) continue;
    size_t at = jsz.find("\"leader\": \"", stream);
    ASSERT_NE(at, std::string::npos) << jsz;
    at += std::strlen("\"leader\": \"");
    leader = jsz.substr(at, jsz.find('"', at) - at);
    EXPECT_EQ(json_number(jsz.substr(stream), "num_replicas"), 3) << jsz.substr(stream, 2000);
    break;
  }
  ASSERT_TRUE(nats_pids.contains(leader)) << "no leader of the bucket: " << leader;
  long connections = 0;
  for (const auto& [name, host] : host_of) {
    connections += json_number(nats_monitor(host, "/varz"), "connections");
  }

  // From here until the threads are joined, no ASSERT: a test that returned
  // would leave them running.
  std::atomic<bool> stop_sending{false};
  std::vector<Sent> sent(kPairs);
  std::vector<Inbox> received(kPairs);
  // What the readers have had, for the main thread to follow.
  std::vector<std::atomic<int>> last_received(kPairs);
  for (auto& n : last_received) n = -1;
  std::atomic<size_t> arrivals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      // About 200 messages a second from each sender, for as long as it lasts.
      for (int m = 0; !stop_sending && m < 100000; ++m) {
        {
          std::lock_guard lock(sent[i].mutex);
          sent[i].at.push_back(Clock::now());
        }
        if (!senders[i]->send_text(
                envelope("chat", std::to_string(m), "", "r" + std::to_string(i))))
          break;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::atomic<bool> stop_reading{false};
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      while (!stop_reading) {
        if (auto text = received[i].read(*recipients[i], 100ms)) {
          received[i].messages.push_back(message_of(*text));
          last_received[i] = std::atoi(received[i].messages.back().c_str());
          ++arrivals;
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);  // load before the loss
  net_->stop(nats_pids[leader]);
  std::vector<std::string> survivors;
  for (const auto& [name, host] : host_of) {
    if (name != leader) survivors.push_back(host);
  }
  std::vector<int> first_after_back;  // each pair's first message sent once all were back
  bool settled = eventually(
      [&] {
        if (first_after_back.empty()) {
          long now = 0;
          for (const auto& server : survivors) {
            now += json_number(nats_monitor(server, "/varz"), "connections");
          }
          if (now != connections || !std::all_of(nodes.begin(), nodes.end(), [&](auto* node) {
                return count_of(*node) == 2 * kPairs;
              })) {
            return false;
          }
          for (int i = 0; i < kPairs; ++i) {
            std::lock_guard lock(sent[i].mutex);
            first_after_back.push_back(static_cast<int>(sent[i].at.size()));
          }
        }
        for (int i = 0; i < kPairs; ++i) {
          if (last_received[i] < first_after_back[i]) return false;
        }
        return true;
      },
      30s);
  auto settled_at = Clock::now();
  // A name registered now needs the bucket, which lost its leader: a new
  // one is elected, and the nodes' watches of the bucket carry on. (That can
  // take long: up to half a minute has been seen before the other node's
  // watch had the claim.)
  auto late = connect(*nodes[1], "late");
  auto registered_at = Clock::now();
  auto prober = connect(*nodes[0], "prober");
  EXPECT_EQ(wait_count(*nodes[0], 2 * kPairs + 2, 60s), 2 * kPairs + 2) << nodes[0]->err() << "\n"
                                                                        << nodes[1]->err();
  EXPECT_TRUE(prober->send_text(envelope("chat", "late", "", "late")));
  EXPECT_EQ(late->read_text(10s), envelope("chat", "late", "prober", "late"));
  auto reachable_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - registered_at).count();
  std::this_thread::sleep_for(2s);  // load after the view settled
  stop_sending = true;
  for (int i = 0; i < kPairs; ++i) threads[i].join();
  // Every message still under way has arrived when nothing has come for a
  // while; the readers stop then.
  for (size_t total = arrivals;;) {
    std::this_thread::sleep_for(1500ms);
    if (arrivals == total) break;
    total = arrivals;
  }
  stop_reading = true;
  for (size_t t = kPairs; t < threads.size(); ++t) threads[t].join();
  if (!settled) {
    std::string why;
    for (int i = 0; i < kPairs; ++i) {
      why += "\npair " + std::to_string(i) + ": last received " + std::to_string(last_received[i]) +
             ", 'doesnt exist' lines " +
             std::to_string(
                 occurrences(nodes[i % 3]->out(), "doesnt exist :  r" + std::to_string(i) + "\n"));
    }
    ADD_FAILURE() << "the view did not settle after " << leader << " went" << why;
    for (ServerProcess* node : nodes) std::cout << node->err();
    return;
  }

  size_t failure_total = 0;
  for (ServerProcess* node : nodes) failure_total += failure_lines(*node, 0);
  std::map<ServerProcess*, size_t> lost_from;  // by the senders' node
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    const std::vector<std::string>& got = received[i].messages;
    EXPECT_EQ(received[i].duplicate(), "");
    std::vector<bool> arrived(sent[i].at.size(), false);
    int previous = -1;
    for (const std::string& m : got) {
      int n = std::atoi(m.c_str());
      EXPECT_GT(n, previous) << "out of order";
      previous = n;
      if (n >= 0 && static_cast<size_t>(n) < arrived.size()) arrived[n] = true;
    }
    size_t after = 0, missing_after = 0, missing_before = 0;
    for (size_t m = 0; m < arrived.size(); ++m) {
      bool late_one = sent[i].at[m] >= settled_at;
      after += late_one;
      if (!arrived[m]) ++(late_one ? missing_after : missing_before);
    }
    EXPECT_GT(after, 0u);
    lost_from[nodes[i % 3]] += missing_before + missing_after;
    EXPECT_EQ(missing_after, 0u) << "the sender's node:\n"
                                 << nodes[i % 3]->err() << "\nthe recipient's node:\n"
                                 << nodes[(i + 1) % 3]->err()
                                 << "\nfailure lines: " << failure_lines(*nodes[i % 3], 0)
                                 << ", of which for r" << i << " 'doesnt exist': "
                                 << occurrences(nodes[i % 3]->out(),
                                                "doesnt exist :  r" + std::to_string(i) + "\n");
    std::cout << "[ figures  ] pair=" << i << " sent=" << arrived.size()
              << " sent_after_settled=" << after << " lost_before_settled=" << missing_before
              << " last_received=" << previous << "\n";
  }
  // A message lost in the server's loss was reported failed on its
  // sender's node: by its own lost connection, or when the recipient's
  // connection came back and no longer had it. (A message delivered whose
  // answer was lost is reported failed too: more lines than losses.)
  size_t lost_total = 0;
  for (ServerProcess* node : nodes) {
    lost_total += lost_from[node];
    EXPECT_GE(failure_lines(*node, 0), lost_from[node]) << node_hosts_[node] << "\n" << node->err();
  }
  std::cout << "[ figures  ] killed=" << leader << " lost=" << lost_total
            << " failure_lines=" << failure_total << " late_name_reachable_ms=" << reachable_ms
            << "\n";
}

}  // namespace
}  // namespace chat_relay::testing
