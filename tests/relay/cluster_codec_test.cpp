/*
 * Checks that the cluster's text and binary encodings give back exactly what went in and refuse
 * malformed input. Names become hex or hashed keys, while claims, deliveries and answers are each
 * encoded and decoded again. The inputs lean on empty names, NUL bytes, separators and size
 * limits. The tests share no state, so they can run in any order.
 */
#include "relay/cluster_codec.hpp"

#include <gtest/gtest.h>

#include <set>

namespace chat_relay::cluster_codec {
namespace {

using namespace std::string_literals;

std::string all_bytes() {
  std::string s;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and loop forever.
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(ClusterCodecNames, HexRoundTripsEveryByteAndRejectsBadText) {
  std::string bytes = all_bytes();
  std::string hex = hex_encode(bytes);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(hex_decode(hex), bytes);
  // Decoding takes upper-case digits too, although encoding writes lower case.
  EXPECT_EQ(hex_decode("C3A9"), "\xC3\xA9");
  for (std::string_view bad : {"0", "abc", "0g", "zz", " 0"}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
}

TEST(ClusterCodecNames, KeysAreSafeDistinctAndBounded) {
  // A key may hold only characters NATS allows in subjects and keys: no
  // dot, space, wildcard or control byte, whatever the name holds.
  auto safe = [](const std::string& key) {
    // Hex digits plus the two prefix letters, n for a plain key and h for a hashed one.
    return !key.empty() && key.find_first_not_of("0123456789abcdefnh") == std::string::npos;
  };
  std::string plain_limit(kMaxPlainKeyName, 'x');
  std::string hashed = plain_limit + "y";
  // The s suffix keeps the NUL in "\0x"; without it the string would be empty and collide with the
  // first name. The last two names differ only in their final byte, so a hash that ignored the
  // tail would fail the count below.
  std::vector<std::string> names = {"",          "bob",       "a.b",  "a b",
                                    "*",         ">",         "a/b",  "\0x"s,
                                    all_bytes(), plain_limit, hashed, plain_limit + "z"};
  std::set<std::string> keys;
  for (const std::string& name : names) {
    std::string key = name_key(name);
    EXPECT_TRUE(safe(key)) << key;
    // One prefix letter and two digits per byte; hashed keys must fit the same bound.
    EXPECT_LE(key.size(), 1 + 2 * kMaxPlainKeyName);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), names.size());
  EXPECT_EQ(name_key(""), "n");
  EXPECT_EQ(name_key("bob"), "n626f62");
  EXPECT_EQ(name_key(plain_limit), "n" + hex_encode(plain_limit));
  EXPECT_EQ(name_key(hashed).size(), 65u);
  EXPECT_EQ(name_key(hashed)[0], 'h');
}

TEST(ClusterCodecClaim, RoundTripsAnyNameAndRejectsMalformedValues) {
  for (std::string name : {""s, "bob"s, "a b  c "s, "\0\n\xff"s}) {
    auto claim = decode_claim(encode_claim("0123abcd", 42, name));
    // ASSERT stops the test here, since the next lines dereference the result.
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->node, "0123abcd");
    EXPECT_EQ(claim->seq, 42u);
    EXPECT_EQ(claim->name, name);
  }
  for (std::string_view bad :
       {"", "node", "node 12", " 12 bob", "node x bob", "node  bob", "node 12x bob"}) {
    EXPECT_FALSE(decode_claim(bad)) << bad;
  }
}

TEST(ClusterCodecDelivery, RoundTripsBinaryFieldsAndRejectsEveryTruncation) {
  // Longer than 65535, so a 16-bit length field could not carry it.
  std::string big(70000, 'm');
  std::string nul = "a\0b"s;
  Delivery in{"chat", big, nul, ""};
  std::string bytes = encode_delivery(in);
  auto out = decode_delivery(bytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->msg_type, "chat");
  EXPECT_EQ(out->message, big);
  EXPECT_EQ(out->sender, nul);
  EXPECT_EQ(out->recipient, "");

  std::string small = encode_delivery({"t", "hi", "alice", "bob"});
  // Tries every proper prefix, from empty to one byte short.
  for (size_t n = 0; n < small.size(); ++n) {
    EXPECT_FALSE(decode_delivery(std::string_view(small).substr(0, n))) << n;
  }
  EXPECT_FALSE(decode_delivery(small + "x"));
  // A length that claims more than there is.
  EXPECT_FALSE(decode_delivery("\xff\xff\xff\xff"s));
}

TEST(ClusterCodecAnswer, RoundTripsEachOutcome) {
  auto delivered = decode_answer(encode_answer(Outcome::kDelivered));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->outcome, Outcome::kDelivered);
  auto missing = decode_answer(encode_answer(Outcome::kNotFound));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->outcome, Outcome::kNotFound);
  auto failed = decode_answer(encode_answer(Outcome::kFailed, "websocket: close sent"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->outcome, Outcome::kFailed);
  EXPECT_EQ(failed->failure_text, "websocket: close sent");
  // Trailing bytes are refused, even a single space.
  for (std::string_view bad : {"", "X", "Dx", "N "}) EXPECT_FALSE(decode_answer(bad)) << bad;
}

}  // namespace
}  // namespace chat_relay::cluster_codec
