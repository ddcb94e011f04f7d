/*
 * Checks how the signing keys are taken from two settings, a list given directly or the path of a
 * file, both passed in as C strings with null for unset. The fixture gives each test a temporary
 * directory of its own for key files. Results fall into three groups: off, enabled with keys, and
 * enabled with an error.
 */
#include "app/token_keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace chat_relay {
namespace {

namespace fs = std::filesystem;

class TokenKeysSetting_ : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and dir_ is taken from it
    // afterwards.
    std::string templ = (fs::temp_directory_path() / "chat-relay-keys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is used.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

const std::string kA(40, 'a');
const std::string kB(40, 'b');

TEST_F(TokenKeysSetting_, OffUnlessAVariableIsSet) {
  TokenKeysSetting setting = token_keys_setting(nullptr, nullptr);
  EXPECT_FALSE(setting.enabled);
  EXPECT_EQ(setting.error, "");
}

TEST_F(TokenKeysSetting_, KeysFromTheVariableOrTheFile) {
  TokenKeysSetting from_variable = token_keys_setting((kA + "," + kB).c_str(), nullptr);
  EXPECT_TRUE(from_variable.enabled);
  EXPECT_EQ(from_variable.error, "");
  EXPECT_EQ(from_variable.keys, (std::vector<std::string>{kA, kB}));

  // The blank line between the keys is skipped and the "\r" of a CRLF ending is not part of the
  // key.
  TokenKeysSetting from_file =
      token_keys_setting(nullptr, file("keys", kA + "\n\n" + kB + "\r\n").c_str());
  EXPECT_EQ(from_file.error, "");
  EXPECT_EQ(from_file.keys, (std::vector<std::string>{kA, kB}));
}

// Each of these asks for signed names and gives no usable key: the server
// must refuse to start, with a reason that names the variable.
TEST_F(TokenKeysSetting_, UnusableSettingsAreErrors) {
  struct Case {
    // nullopt is an unset variable, while "" is one that is set but empty, which is an error here.
    std::optional<std::string> keys, keys_file;
    std::string expected;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "CHAT_RELAY_TOKEN_KEYS: no key"},
      {"short", std::nullopt, "CHAT_RELAY_TOKEN_KEYS: key 1 is 5 bytes"},
      {kA, file("k", kA), "both set"},
      {std::nullopt, file("empty", ""), "CHAT_RELAY_TOKEN_KEYS_FILE: no key"},
      {std::nullopt, file("blank", "\n\n"), "CHAT_RELAY_TOKEN_KEYS_FILE: no key"},
      {std::nullopt, dir_ + "/absent", "CHAT_RELAY_TOKEN_KEYS_FILE: cannot read"},
      {std::nullopt, "", "CHAT_RELAY_TOKEN_KEYS_FILE: cannot read"},
      {std::nullopt, file("big", std::string(70000, 'k')), "larger than"},
  };
  for (const Case& c : cases) {
    TokenKeysSetting setting = token_keys_setting(c.keys ? c.keys->c_str() : nullptr,
                                                  c.keys_file ? c.keys_file->c_str() : nullptr);
    // Enabled stays true on an error, which tells a broken setting from one that is off.
    EXPECT_TRUE(setting.enabled) << c.expected;
    EXPECT_NE(setting.error.find(c.expected), std::string::npos) << setting.error;
    // Holds for the "both set" row too, although kA is a usable key by itself.
    EXPECT_TRUE(setting.keys.empty()) << c.expected;
  }
}

}  // namespace
}  // namespace chat_relay
