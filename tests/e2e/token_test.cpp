// Signed names end to end: the server started with keys, clients with
// tokens minted by scripts/mint-token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/tokens.hpp"

namespace chat_relay::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUnknownKey = "a-key-this-server-was-never-given-0123456789";

std::string envelope(std::string_view message, std::string_view from, std::string_view to) {
  return "{\"msg_type\":\"chat\",\"message\":\"" + std::string(message) + "\",\"from\":\"" +
         std::string(from) + "\",\"to\":\"" + std::string(to) + "\"}";
}

// The server reads its two keys from a file, one a line.
class SignedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "chat-relay-tokens-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::ofstream(dir_ + "/keys") << kTokenKey << "\n\n" << kTokenKey2 << "\n";
    ServerProcess::Config config;
    config.env = {"CHAT_RELAY_TOKEN_KEYS_FILE=" + dir_ + "/keys"};
    server_ = ServerProcess::start(std::move(config));
    ASSERT_TRUE(server_->running()) << server_->err();
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // No token may reach the console or the log, whole or in part.
  void expect_not_printed(const std::string& token) {
    std::string signature = token.substr(token.rfind('.') + 1);
    ASSERT_FALSE(signature.empty());
    EXPECT_EQ(server_->out().find(signature), std::string::npos) << server_->out();
    EXPECT_EQ(server_->err().find(signature), std::string::npos) << server_->err();
  }
  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SignedNames, RefusedUpgradeGets403TheUsualLineAndRegistersNothing) {
  struct Case {
    std::string what;
    std::string path;  // after /usr/
    std::string token;
    bool in_cookie = false;
  };
  const std::string for_alice = mint_token(kTokenKey, "alice");
  const std::string unknown_key = mint_token(kUnknownKey, "bob");
  ASSERT_FALSE(for_alice.empty());
  ASSERT_FALSE(unknown_key.empty());
  std::string changed = mint_token(kTokenKey, "bob");
  changed[changed.size() - 2] = changed[changed.size() - 2] == 'x' ? 'y' : 'x';
  const std::vector<Case> cases = {
      {"no token", "bob", ""},
      {"another name's token", "bob?token=" + for_alice, for_alice},
      {"another name's token in the cookie", "bob", for_alice, true},
      {"signed by a key the server does not have", "bob?token=" + unknown_key, unknown_key},
      {"signature changed", "bob?token=" + changed, changed},
      {"not a token", "bob?token=abc.def.ghi", "abc.def.ghi"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cookie = c.in_cookie ? "Cookie: chat_relay_token=" + c.token + "\r\n" : "";
    WsClient client(server_->port(), c.path, cookie);
    EXPECT_EQ(client.handshake().status, 403);
    ++refused;
    EXPECT_TRUE(server_->wait_for_count("Upgrade Error for bob : \n", refused));
    if (!c.token.empty()) expect_not_printed(c.token);
  }
  auto count = http_get(server_->port(), "/count");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "{\"no\":0}\n");
  std::string out = server_->out();
  EXPECT_EQ(out.find("New Connection"), std::string::npos) << out;
  // Each refusal is the one line, and nothing else is printed.
  std::string lines;
  for (int i = 0; i < refused; ++i) lines += "Upgrade Error for bob : \n";
  EXPECT_EQ(out.substr(out.find("Website mode : true") + 19), lines);
  // Standard error has only the start-up line naming the feature, after
  // its date and time.
  std::string err = server_->err();
  ASSERT_GT(err.size(), 20u);
  EXPECT_EQ(err.substr(20),
            "optional features on: signed names with keys from file " + dir_ + "/keys\n");
}

TEST_F(SignedNames, TokenInTheQueryOrTheCookieAdmitsItsNameWithEitherKey) {
  // alice's token is signed by the first key, bob's by the second: a key
  // being rotated in or out is accepted alongside the other.
  const std::string alice_token = mint_token(kTokenKey, "alice");
  const std::string bob_token = mint_token(kTokenKey2 + "," + kTokenKey, "bob");
  ASSERT_FALSE(alice_token.empty());
  ASSERT_FALSE(bob_token.empty());
  WsClient alice(server_->port(), "alice?token=" + alice_token);
  ASSERT_TRUE(alice.ok()) << alice.handshake().status;
  ASSERT_TRUE(server_->wait_for_out("New Connection: alice | Total: 1\n"));
  WsClient bob(server_->port(), "bob",
               "Cookie: theme=dark; chat_relay_token=" + bob_token + "\r\n");
  ASSERT_TRUE(bob.ok()) << bob.handshake().status;
  ASSERT_TRUE(server_->wait_for_out("New Connection: bob | Total: 2\n"));

  ASSERT_TRUE(alice.send_text(envelope("hi", "", "bob")));
  EXPECT_EQ(bob.read_text(), envelope("hi", "alice", "bob"));
  ASSERT_TRUE(bob.send_text(envelope("hello", "", "alice")));
  EXPECT_EQ(alice.read_text(), envelope("hello", "bob", "alice"));
  expect_not_printed(alice_token);
  expect_not_printed(bob_token);
}

// The token is checked before the upgrade headers, so a plain GET tells a
// page whether its token would be refused (403) or not (400).
TEST_F(SignedNames, PlainGetTellsARefusedTokenFromAnAcceptedOne) {
  const std::string bob_token = mint_token(kTokenKey, "bob");
  ASSERT_FALSE(bob_token.empty());
  auto refused = http_get(server_->port(), "/usr/bob?token=" + mint_token(kTokenKey, "alice"));
  auto accepted = http_get(server_->port(), "/usr/bob?token=" + bob_token);
  ASSERT_TRUE(refused && accepted);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Forbidden\n");
  EXPECT_EQ(accepted->status, 400);
  EXPECT_TRUE(server_->wait_for_count("Upgrade Error for bob : \n", 2));
}

TEST(SignedNamesStartUp, UnusableKeySettingRefusesToStart) {
  struct Case {
    std::vector<std::string> env;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"CHAT_RELAY_TOKEN_KEYS="}, "CHAT_RELAY_TOKEN_KEYS: no key\n"},
      {{"CHAT_RELAY_TOKEN_KEYS=" + kTokenKey + ",,"}, "CHAT_RELAY_TOKEN_KEYS: an empty key"},
      {{"CHAT_RELAY_TOKEN_KEYS=short"}, "CHAT_RELAY_TOKEN_KEYS: key 1 is 5 bytes"},
      {{"CHAT_RELAY_TOKEN_KEYS_FILE=/nonexistent/keys"},
       "CHAT_RELAY_TOKEN_KEYS_FILE: cannot read /nonexistent/keys: No such file or directory\n"},
      {{"CHAT_RELAY_TOKEN_KEYS_FILE=/dev/null"}, "CHAT_RELAY_TOKEN_KEYS_FILE: no key\n"},
      {{"CHAT_RELAY_TOKEN_KEYS=" + kTokenKey, "CHAT_RELAY_TOKEN_KEYS_FILE=/dev/null"}, "both set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ServerProcess::Config config;
    config.env = c.env;
    auto server = ServerProcess::start(std::move(config));
    EXPECT_EQ(server->wait_exit(), 1);
    EXPECT_NE(server->err().find(c.reason), std::string::npos) << server->err();
    EXPECT_EQ(server->err().find("short"), std::string::npos) << "a key was printed";
    EXPECT_EQ(server->out(), "");
  }
}

TEST(SignedNamesOff, QueryIsNoPartOfTheName) {
  auto server = ServerProcess::start();
  WsClient client(server->port(), "bob?token=anything");
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(server->wait_for_out("New Connection: bob | Total: 1\n"));
}

}  // namespace
}  // namespace chat_relay::testing

namespace chat_relay::testing {
namespace {

// Each refusal is counted under its reason on the metrics endpoint.
TEST(SignedNamesMetrics, RefusalsAreCountedByReason) {
  ServerProcess::Config config;
  config.env = {"CHAT_RELAY_TOKEN_KEYS=" + kTokenKey, "CHAT_RELAY_METRICS=127.0.0.1:0"};
  auto server = ServerProcess::start(std::move(config));
  ASSERT_TRUE(server->running()) << server->err();
  const std::string kAt = "serving metrics at http://127.0.0.1:";
  ASSERT_TRUE(server->wait_for_err(kAt)) << server->err();
  std::string err = server->err();
  int metrics_port = std::atoi(err.c_str() + err.find(kAt) + kAt.size());
  ASSERT_GT(metrics_port, 0) << err;

  const std::string for_alice = mint_token(kTokenKey, "alice");
  const std::string unknown_key = mint_token(kUnknownKey, "bob");
  ASSERT_FALSE(for_alice.empty());
  ASSERT_FALSE(unknown_key.empty());
  const std::vector<std::string> refused_paths = {
      "bob", "bob", "bob?token=" + for_alice, "bob?token=" + unknown_key, "bob?token=abc.def.ghi",
  };
  for (const std::string& path : refused_paths) {
    WsClient client(server->port(), path);
    EXPECT_EQ(client.handshake().status, 403);
  }
  WsClient admitted(server->port(), "alice?token=" + for_alice);
  EXPECT_EQ(admitted.handshake().status, 101);

  auto r = http_get(metrics_port, "/metrics");
  ASSERT_TRUE(r && r->status == 200);
  for (const char* line : {
           "chat_relay_token_rejections_total{reason=\"missing\"} 2\n",
           "chat_relay_token_rejections_total{reason=\"wrong_subject\"} 1\n",
           "chat_relay_token_rejections_total{reason=\"bad_signature\"} 1\n",
           "chat_relay_token_rejections_total{reason=\"malformed\"} 1\n",
           "chat_relay_token_rejections_total{reason=\"expired\"} 0\n",
           "chat_relay_handshakes_total{status=\"403\"} 5\n",
       }) {
    EXPECT_NE(r->body.find(line), std::string::npos) << line << r->body;
  }
}

}  // namespace
}  // namespace chat_relay::testing
