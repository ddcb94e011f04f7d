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
#include <fstream>
#include <map>
#include <set>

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

// A client's messages as received, in order.
struct Inbox {
  std::vector<std::string> messages;
  // Reads until nothing more comes for `quiet`.
  void drain(WsClient& client, std::chrono::milliseconds quiet = 300ms) {
    while (auto text = client.read_text(quiet)) messages.push_back(message_of(*text));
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
        for (const auto& r : routes) file << " nats://" << r << ":" << kNatsRoutePort;
        file << " ]\n}\n";
      }
    }
    return net_->spawn(host, {nats_binary(), "-c", conf}, net_->dir() + "/" + host + ".log");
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
    env.push_back("CHAT_RELAY_NATS=" + urls);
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

  std::unique_ptr<Network> net_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;  // stopped before the network goes
  std::map<const ServerProcess*, std::string> node_hosts_;
};

using ClusterHostsSlow = ClusterHosts;

// The nodes reach NATS at its address across the bridge, and nothing else:
// every client connection NATS has comes from a node's own address.
TEST_F(ClusterHosts, NodesOnSeparateHostsDeliverAcrossTheBridge) {
  std::string nats = add_host("nats");
  std::string address_a = add_host("a");
  std::string address_b = add_host("b");
  ASSERT_GT(start_nats("nats"), 0);
  ASSERT_TRUE(wait_nats_healthy("nats")) << nats_log("nats");
  std::string url = "nats://" + nats + ":" + std::to_string(kNatsPort);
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

}  // namespace
}  // namespace chat_relay::testing
