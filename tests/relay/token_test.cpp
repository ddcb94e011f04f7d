/*
 * Mints signed tokens locally and checks what verify_token makes of them, then does the same for
 * request_token and parse_token_keys with plain text inputs. JSON text goes through claims into
 * mint, which encodes it with base64url and signs it with hmac, so a row can break one property
 * and keep the rest valid. Verification gets the fixed time kNow, so results do not depend on the
 * clock. Most checks are tables whose rows carry their expected result; one test sweeps over
 * damaged copies of a good token.
 */
#include "relay/token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat_relay {
namespace {

using namespace std::string_literals;

// Some table rows spell times as literals counted from this value: 1800000030 is kNow + 30 and
// 1.8000000005e9 is kNow + 0.5. A change here has to be carried into those rows.
constexpr int64_t kNow = 1'800'000'000;
// This key has 38 bytes and must stay longer than 32: the "a key's prefix" row signs with its
// first 32 bytes, which would otherwise be the whole key and be accepted.
const std::string kKey = "first-key-of-at-least-thirty-two-bytes";
const std::string kOtherKey = "second-key-of-at-least-thirty-two-bytes";
const std::vector<std::string> kKeys = {kKey, kOtherKey};

// Writes six bits per character in the URL-safe alphabet, without '=' padding. For "f" (0x66) the
// loop emits 0x66 >> 2 = 25, 'Z', and keeps two bits; the tail emits 32, 'g', so the result is
// "Zg".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    // At most four bits are left from the byte before, so at most 12 bits matter here. Older ones
    // shift out of the top, which is well defined for an unsigned type.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  // The two or four bits left over fill the last character from its top, with zeros below them.
  // Input whose length divides by three leaves none.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

std::string hmac(std::string_view key, std::string_view data, const EVP_MD* md = EVP_sha256()) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size);
  // The digest is raw and may hold zero bytes, so its length must come from size: 32 for SHA-256,
  // 48 for SHA-384.
  return std::string(reinterpret_cast<char*>(mac), size);
}

// A token of these JSON texts, signed as a backend would.
std::string mint(std::string_view header, std::string_view payload, std::string_view key = kKey,
                 const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded text with its dot, not the JSON. The header's alg is not
  // compared with md, which lets a row announce "none" and still carry a real HMAC.
  std::string input = base64url(header) + "." + base64url(payload);
  return input + "." + base64url(hmac(key, input, md));
}

// Both sub and more are pasted in unescaped, so rows can pass JSON escapes or broken bytes
// through. A non-empty more must start with its own comma: ",\"nbf\":1" after an exp of 5 gives
// {"sub":"bob","exp":5,"nbf":1}.
std::string claims(std::string_view sub, int64_t exp, std::string_view more = "") {
  return "{\"sub\":\""s.append(sub) + "\",\"exp\":" + std::to_string(exp) + std::string(more) + "}";
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// HMAC has no random part, so each call returns the same text and offsets found in one copy fit
// another.
std::string good() {
  return mint(kHs256, claims("bob", kNow + 60));
}

std::string outcome(const std::optional<TokenRejection>& r) {
  return r ? std::string(rejection_name(*r)) : "accepted";
}

struct Case {
  std::string what;
  std::string token;
  std::string expected;  // "accepted" or the rejection's name
  // The user name handed to verify_token, as plain bytes; the JSON in the token may spell it with
  // escapes.
  std::string name = "bob";
};

TEST(VerifyToken, Table) {
  const std::string long_name(600, 'x');
  // Balanced and correctly signed JSON, with 40 arrays inside the object, so the depth is what
  // gets it refused.
  std::string deep = "{\"sub\":\"bob\",\"exp\":" + std::to_string(kNow + 60) + ",\"x\":";
  deep += std::string(40, '[') + std::string(40, ']') + "}";
  std::string signature_flipped = good();
  // The last of the 43 signature characters holds four signature bits and two zero bits. 'A' (0)
  // and 'Q' (16) both keep those two bits zero, so the text stays well-formed base64url while the
  // signature itself changes.
  signature_flipped.back() = signature_flipped.back() == 'A' ? 'Q' : 'A';
  std::string good_token = good();
  size_t dot = good_token.find('.');

  // Rows are grouped by outcome. The time rows pin a leeway of 30 seconds at both ends: exp passes
  // at kNow - 29 and fails at kNow - 30, while nbf passes at kNow + 30 and fails at kNow + 31.
  // Rows that need a matching name set it, as the one with the changed payload does with "alice",
  // so that the subject is not what differs. Cutting three characters off the signature leaves 40,
  // a valid encoding of 30 bytes, hence "bad_signature" and not "malformed".
  const std::vector<Case> cases = {
      {"plain", good(), "accepted"},
      {"signed by the second key (rotation)", mint(kHs256, claims("bob", kNow + 60), kOtherKey),
       "accepted"},
      {"nbf in the past", mint(kHs256, claims("bob", kNow + 60, ",\"nbf\":1")), "accepted"},
      {"nbf within the leeway", mint(kHs256, claims("bob", kNow + 60, ",\"nbf\":1800000030")),
       "accepted"},
      {"exp passed but within the leeway", mint(kHs256, claims("bob", kNow - 29)), "accepted"},
      {"fractional and exponent times",
       mint(kHs256, R"({"sub":"bob","exp":1.8000000005e9,"nbf":1799999999.5})"), "accepted"},
      {"other claims and header members are ignored",
       mint(R"({"typ":"JWT","alg":"HS256","kid":{"k":[1,2,null,true]}})",
            claims("bob", kNow + 60, R"(,"iat":1,"aud":["a","b"],"x":{"y":-0.5e-3})")),
       "accepted"},
      {"escapes in sub decode to the name's bytes",
       mint(kHs256, claims(R"(caf\u00e9 \ud83d\ude00/\"q\")", kNow + 60)), "accepted",
       "caf\xC3\xA9 \xF0\x9F\x98\x80/\"q\""},
      {"the empty name", mint(kHs256, claims("", kNow + 60)), "accepted", ""},
      {"a long name", mint(kHs256, claims(long_name, kNow + 60)), "accepted", long_name},
      {"whitespace around JSON tokens",
       mint(" {\n\"alg\" : \"HS256\" } ", claims("bob", kNow + 60)), "accepted"},

      {"empty", "", "missing"},

      {"two parts", good_token.substr(0, good_token.rfind('.')), "malformed"},
      {"four parts", good() + ".x", "malformed"},
      {"empty header part", good_token.substr(dot), "malformed"},
      {"padding", base64url(kHs256) + "=." + base64url(claims("bob", kNow + 60)) + ".x",
       "malformed"},
      {"standard alphabet", "eyJ+" + good_token.substr(4), "malformed"},
      {"header not base64 of JSON", mint("alg=HS256", claims("bob", kNow + 60)), "malformed"},
      {"header an array", mint(R"(["HS256"])", claims("bob", kNow + 60)), "malformed"},
      {"garbage after the header object", mint(R"({"alg":"HS256"}x)", claims("bob", kNow + 60)),
       "malformed"},
      {"alg twice", mint(R"({"alg":"HS256","alg":"none"})", claims("bob", kNow + 60)), "malformed"},
      {"alg not a string", mint(R"({"alg":256})", claims("bob", kNow + 60)), "malformed"},
      {"crit extension",
       mint(R"({"alg":"HS256","crit":["b64"],"b64":false})", claims("bob", kNow + 60)),
       "malformed"},
      {"signature not base64url", good_token.substr(0, good_token.rfind('.')) + ".a+b",
       "malformed"},
      {"no sub", mint(kHs256, "{\"exp\":" + std::to_string(kNow + 60) + "}"), "malformed"},
      {"no exp", mint(kHs256, R"({"sub":"bob"})"), "malformed"},
      {"exp a string", mint(kHs256, R"({"sub":"bob","exp":"1800000060"})"), "malformed"},
      {"exp out of range", mint(kHs256, R"({"sub":"bob","exp":1e400})"), "malformed"},
      {"exp with a leading zero", mint(kHs256, R"({"sub":"bob","exp":01800000060})"), "malformed"},
      {"sub a number", mint(kHs256, "{\"sub\":7,\"exp\":" + std::to_string(kNow + 60) + "}"),
       "malformed"},
      {"sub twice", mint(kHs256, claims("bob", kNow + 60, R"(,"sub":"alice")")), "malformed"},
      {"exp twice", mint(kHs256, claims("bob", kNow + 60, ",\"exp\":1")), "malformed"},
      {"lone surrogate in sub", mint(kHs256, claims(R"(\ud83d)", kNow + 60)), "malformed"},
      {"invalid UTF-8 in sub", mint(kHs256, claims("\xC3(", kNow + 60)), "malformed"},
      {"raw control byte in sub", mint(kHs256, claims("b\nb", kNow + 60)), "malformed"},
      {"payload nested too deep", mint(kHs256, deep), "malformed"},
      {"payload not an object", mint(kHs256, "[]"), "malformed"},
      {"too long", mint(kHs256, claims(std::string(kMaxTokenBytes, 'b'), kNow + 60)), "malformed",
       std::string(kMaxTokenBytes, 'b')},

      {"alg none, no signature",
       base64url(R"({"alg":"none"})") + "." + base64url(claims("bob", kNow + 60)) + ".",
       "bad_signature"},
      {"alg none, signed anyway", mint(R"({"alg":"none"})", claims("bob", kNow + 60)),
       "bad_signature"},
      {"alg in lower case", mint(R"({"alg":"hs256"})", claims("bob", kNow + 60)), "bad_signature"},
      {"HS384 with the same key",
       mint(R"({"alg":"HS384"})", claims("bob", kNow + 60), kKey, EVP_sha384()), "bad_signature"},
      {"RS256", mint(R"({"alg":"RS256"})", claims("bob", kNow + 60)), "bad_signature"},
      {"no alg", mint(R"({"typ":"JWT"})", claims("bob", kNow + 60)), "bad_signature"},
      {"unknown key", mint(kHs256, claims("bob", kNow + 60), "a-key-nobody-configured-32-bytes!!"),
       "bad_signature"},
      {"a key's prefix", mint(kHs256, claims("bob", kNow + 60), kKey.substr(0, 32)),
       "bad_signature"},
      {"signature changed", signature_flipped, "bad_signature"},
      {"signature cut short", good_token.substr(0, good_token.size() - 3), "bad_signature"},
      {"payload changed after signing",
       good_token.substr(0, dot + 1) + base64url(claims("alice", kNow + 60)) +
           good_token.substr(good_token.rfind('.')),
       "bad_signature", "alice"},

      {"wrong subject", good(), "wrong_subject", "alice"},
      {"subject differs in case", good(), "wrong_subject", "Bob"},
      {"subject with a trailing space", mint(kHs256, claims("bob ", kNow + 60)), "wrong_subject"},

      {"exp at the end of the leeway", mint(kHs256, claims("bob", kNow - 30)), "expired"},
      {"exp long past", mint(kHs256, claims("bob", 1)), "expired"},
      {"exp negative", mint(kHs256, claims("bob", -5)), "expired"},

      {"nbf just past the leeway", mint(kHs256, claims("bob", kNow + 600, ",\"nbf\":1800000031")),
       "not_yet_valid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(verify_token(c.token, c.name, kKeys, kNow)), c.expected) << c.what;
  }
}

TEST(VerifyToken, NoKeysAcceptsNothing) {
  // With an empty key list the same token that passes elsewhere must fail as a signature mismatch,
  // not slip through for want of a key to compare.
  EXPECT_EQ(outcome(verify_token(good(), "bob", {}, kNow)), "bad_signature");
}

// Every prefix of a good token, and every single-byte change of it, is
// refused, and none of them reads out of bounds (the sanitizer builds run
// this too).
TEST(VerifyToken, EveryPrefixAndByteChangeIsRefused) {
  const std::string token = good();
  for (size_t n = 0; n < token.size(); ++n) {
    // A set optional is a refusal, so EXPECT_TRUE means "not accepted". The prefix is copied into
    // its own string, so the token's remaining bytes do not follow it in memory.
    EXPECT_TRUE(verify_token(token.substr(0, n), "bob", kKeys, kNow)) << n;
  }
  for (size_t i = 0; i < token.size(); ++i) {
    std::string changed = token;
    // The replacement differs from the original at each position, the dots included; without the
    // 'b' branch an 'a' would stay as it was and the token would pass.
    changed[i] = changed[i] == 'a' ? 'b' : 'a';
    EXPECT_TRUE(verify_token(changed, "bob", kKeys, kNow)) << i;
  }
}

// A request that owns the storage its views point into.
struct TestRequest {
  std::string query;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<http::Header> headers;
  http::Request request;

  // Builds the request from query and fields. The result refers to this object's own members, so
  // the object must outlive it, and get must be called again after either of them changes.
  const http::Request& get() {
    headers.clear();
    for (const auto& [name, value] : fields) headers.push_back({name, value});
    request.query = query;
    request.has_query = !query.empty();
    // Assigned after the loop, because push_back may move the elements and a view taken earlier
    // would dangle.
    request.headers = headers;
    return request;
  }
};

TEST(RequestToken, QueryThenCookie) {
  struct RequestCase {
    std::string query;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
  };
  // The query wins over the cookie, but an empty value counts as absent, so "token=" falls through
  // to the cookie. Parameter and cookie names match whole and by case, while the header name
  // "cookie" matches in any case. A bad escape such as "%zz" is kept as it stands.
  const std::vector<RequestCase> cases = {
      {"", {}, ""},
      {"token=a.b.c", {}, "a.b.c"},
      {"x=1&token=a.b.c&y=2", {}, "a.b.c"},
      {"token=first&token=second", {}, "first"},
      {"token=&token=second", {}, "second"},
      {"token=a%2Eb%2ec", {}, "a.b.c"},
      {"token=a%zz", {}, "a%zz"},
      {"xtoken=a&token", {}, ""},
      {"Token=a", {}, ""},
      {"", {{"Cookie", "chat_relay_token=a.b.c"}}, "a.b.c"},
      {"", {{"cookie", "theme=dark; chat_relay_token=\"a.b.c\" ; lang=en"}}, "a.b.c"},
      {"", {{"Cookie", "theme=dark"}, {"Cookie", "chat_relay_token=a.b.c"}}, "a.b.c"},
      {"", {{"Cookie", "chat_relay_token=; chat_relay_token=a.b.c"}}, "a.b.c"},
      {"", {{"Cookie", "xchat_relay_token=a"}, {"X-Token", "chat_relay_token=b"}}, ""},
      {"token=from-query", {{"Cookie", "chat_relay_token=from-cookie"}}, "from-query"},
      {"token=", {{"Cookie", "chat_relay_token=from-cookie"}}, "from-cookie"},
  };
  for (const RequestCase& c : cases) {
    TestRequest r{c.query, c.fields, {}, {}};
    EXPECT_EQ(request_token(r.get()), c.expected) << "query [" << c.query << "]";
  }
}

TEST(ParseTokenKeys, ListsAndFiles) {
  const std::string a(32, 'a');
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb b";  // a blank inside is kept
  struct KeysCase {
    std::string text;
    std::vector<std::string> keys;
    std::string error;  // a part of the error text, or "" when accepted
  };
  // Blank lines are skipped, but an empty item beside a comma is an error, even at either end. A
  // repeated key is kept twice. Errors count keys from 1: "short-secret" is the second item and
  // has 12 bytes.
  const std::vector<KeysCase> cases = {
      {a, {a}, ""},
      {a + "," + b, {a, b}, ""},
      {" " + a + " ,\t" + b + "\t", {a, b}, ""},
      {a + "\r\n\r\n  \n" + b + "\n", {a, b}, ""},
      {a + "\n" + b + "," + a, {a, b, a}, ""},
      {"", {}, "no key"},
      {"\n \r\n", {}, "no key"},
      {a + ",," + b, {}, "empty key"},
      {a + ",", {}, "empty key"},
      {"," + a, {}, "empty key"},
      {a + ",short-secret", {}, "key 2 is 12 bytes"},
  };
  for (const KeysCase& c : cases) {
    TokenKeys parsed = parse_token_keys(c.text);
    // An empty error marks an accepted row, whose keys must match in full and in order; other rows
    // compare only a fragment of the message.
    if (c.error.empty()) {
      EXPECT_EQ(parsed.error, "") << c.text;
      EXPECT_EQ(parsed.keys, c.keys) << c.text;
    } else {
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.text << ": " << parsed.error;
      // The text goes to standard error: it names no key's bytes.
      EXPECT_EQ(parsed.error.find("short-secret"), std::string::npos) << parsed.error;
      EXPECT_EQ(parsed.error.find(a), std::string::npos) << parsed.error;
    }
  }
}

}  // namespace
}  // namespace chat_relay
