// The token verifier and the key list parser. The input, up to its first
// NUL byte, is a token's header JSON and, after it, its payload JSON (no
// NUL: the header is {"alg":"HS256"} and the whole input the payload). The
// two are signed as a backend would, so the claims are reached.
// - The input itself is never accepted as a token: nothing here knows a key.
// - A token signed by the second key is judged as one signed by the first
//   (rotation); one signed by a key not configured is at best refused for its
//   signature, and never after its claims were read.
// - With exactly {"alg":"HS256"} as header, a signed token is never refused
//   for its signature.
// - An accepted token is refused for another name, and with a byte more.
// - Key lists: every key has its minimum length and holds no separator.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "relay/token.hpp"

namespace {

using chat_relay::TokenRejection;

constexpr int64_t kNow = 1'800'000'000;
const std::vector<std::string> kKeys = {"fuzz-key-one-0123456789abcdefghijklmnop",
                                        "fuzz-key-two-0123456789abcdefghijklmnop"};
const std::string kUnknownKey = "fuzz-key-unknown-0123456789abcdefghijklm";

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

std::string signed_token(std::string_view header, std::string_view payload, std::string_view key) {
  std::string input = base64url(header) + "." + base64url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return input + "." + base64url(std::string_view(reinterpret_cast<char*>(mac), size));
}

bool refused_before_claims(const std::optional<TokenRejection>& r) {
  return r == TokenRejection::kMalformed || r == TokenRejection::kBadSignature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(chat_relay::verify_token(input, "bob", kKeys, kNow).has_value());

  size_t nul = input.find('\0');
  const bool fixed_header = nul == std::string_view::npos;
  const std::string_view header = fixed_header ? R"({"alg":"HS256"})" : input.substr(0, nul);
  const std::string_view payload = fixed_header ? input : input.substr(nul + 1);

  const std::string token = signed_token(header, payload, kKeys[0]);
  const auto first = chat_relay::verify_token(token, "bob", kKeys, kNow);
  const auto second =
      chat_relay::verify_token(signed_token(header, payload, kKeys[1]), "bob", kKeys, kNow);
  FUZZ_CHECK(first == second);
  const auto unknown =
      chat_relay::verify_token(signed_token(header, payload, kUnknownKey), "bob", kKeys, kNow);
  FUZZ_CHECK(refused_before_claims(unknown));
  if (!refused_before_claims(first)) FUZZ_CHECK(unknown == TokenRejection::kBadSignature);
  if (fixed_header) FUZZ_CHECK(first != TokenRejection::kBadSignature);
  if (first) FUZZ_CHECK(!chat_relay::rejection_name(*first).empty());
  if (!first) {
    FUZZ_CHECK(chat_relay::verify_token(token, "bob2", kKeys, kNow) ==
               TokenRejection::kWrongSubject);
    FUZZ_CHECK(chat_relay::verify_token(token + "A", "bob", kKeys, kNow).has_value());
  }

  const chat_relay::TokenKeys keys = chat_relay::parse_token_keys(input);
  if (keys.error.empty()) {
    FUZZ_CHECK(!keys.keys.empty());
    for (const std::string& key : keys.keys) {
      FUZZ_CHECK(key.size() >= chat_relay::kMinTokenKeyBytes);
      FUZZ_CHECK(key.find_first_of(",\n") == std::string::npos);
      FUZZ_CHECK(input.find(key) != std::string_view::npos);
    }
  }
  return 0;
}
