/*
 * Checks the cluster codec mostly by round trip: names, claims, delivery batches, answers and
 * probes are encoded, decoded and compared with what went in. The batch readers take one item at a
 * time off the front of a view, so a test reads items in the order it appended them and finds the
 * view empty at the end. Every format is also given malformed input, which its decoder must
 * refuse.
 */
#include "cluster/codec.hpp"

#include <gtest/gtest.h>

#include <set>

namespace chat_relay::cluster_codec {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The counter is an int because an 8-bit one could never reach 256 and the loop would not end. The
// string starts with a zero byte, so it must be passed on by length, not as a C string.
std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(ClusterCodecNames, HexRoundTripsEveryByteAndRejectsBadText) {
  std::string bytes = all_bytes();
  std::string hex = hex_encode(bytes);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(hex_decode(hex), bytes);
  // Encoding gives lowercase digits, as in "feff" above, but decoding takes uppercase ones too.
  EXPECT_EQ(hex_decode("C3A9"), "\xC3\xA9");
  // Two odd lengths, a bad second digit, two bad digits, and a space that must not be skipped as
  // padding.
  for (std::string_view bad : {"0", "abc", "0g", "zz", " 0"}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
}

TEST(ClusterCodecNames, KeysAreSafeDistinctAndBounded) {
  // A key may hold only characters NATS allows in subjects and keys: no
  // dot, space, wildcard or control byte, whatever the name holds.
  auto safe = [](const std::string& key) {
    // The hex digits and the two prefixes: 'n' before a name spelled out in hex, 'h' before a
    // hash.
    return !key.empty() && key.find_first_not_of("0123456789abcdefnh") == std::string::npos;
  };
  // The longest name still spelled out in hex; one byte more and the key is a hash.
  std::string plain_limit(kMaxPlainKeyName, 'x');
  std::string hashed = plain_limit + "y";
  // The s suffix on "\0x" matters: as a C string it would end at the zero byte, become a second
  // empty name and make the count of distinct keys fall short.
  std::vector<std::string> names = {"",          "bob",       "a.b",  "a b",
                                    "*",         ">",         "a/b",  "\0x"s,
                                    all_bytes(), plain_limit, hashed, plain_limit + "z"};
  std::set<std::string> keys;
  for (const std::string& name : names) {
    std::string key = name_key(name);
    EXPECT_TRUE(safe(key)) << key;
    // One prefix letter and two hex digits for each byte of the name; a hashed key has to fit in
    // the same bound.
    EXPECT_LE(key.size(), 1 + 2 * kMaxPlainKeyName);
    keys.insert(key);
  }
  // The set drops duplicates, so equal sizes mean that no two names share a key. The last two
  // names differ only in the byte past the limit, so the hash must cover that byte.
  EXPECT_EQ(keys.size(), names.size());
  EXPECT_EQ(name_key(""), "n");
  EXPECT_EQ(name_key("bob"), "n626f62");
  EXPECT_EQ(name_key(plain_limit), "n" + hex_encode(plain_limit));
  EXPECT_EQ(name_key(hashed).size(), 65u);
  EXPECT_EQ(name_key(hashed)[0], 'h');
  // A reused buffer holds the new key only.
  std::string reused;
  // The long key comes first: 65 characters, then the 7 of "n626f62", so anything left over from
  // the first would show.
  for (const std::string& name : {hashed, "bob"s}) {
    assign_name_key(reused, name);
    EXPECT_EQ(reused, name_key(name));
  }
}

TEST(ClusterCodecClaim, RoundTripsAnyNameAndRejectsMalformedValues) {
  // Doubled and trailing spaces must survive, so the name is whatever follows the lane's space,
  // not one more word to split off.
  for (std::string name : {""s, "bob"s, "a b  c "s, "\0\n\xff"s}) {
    auto claim = decode_claim(encode_claim("0123abcd", 42, 7, name));
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->node, "0123abcd");
    EXPECT_EQ(claim->seq, 42u);
    EXPECT_EQ(claim->lane, 7u);
    EXPECT_EQ(claim->name, name);
  }
  // Missing fields, an empty node, letters in or after a number, a doubled space, a sign, and a
  // lane too large for 32 bits.
  for (std::string_view bad :
       {"", "node", "node 12", "node 12 3", " 12 3 bob", "node x 3 bob", "node  3 bob",
        "node 12x 3 bob", "node 12 bob", "node 12 -1 bob", "node 12 99999999999 bob"}) {
    EXPECT_FALSE(decode_claim(bad)) << bad;
  }
}

TEST(ClusterCodecDelivery, BatchRoundTripsBinaryFieldsAndRejectsEveryTruncation) {
  // More than 65535 bytes, so a 16-bit length could not hold it.
  std::string big(70000, 'm');
  std::string nul = "a\0b"s;
  std::string batch;
  begin_delivery_batch(batch, "inbox.3.7");
  append_delivery(batch, 1, {"chat", big, nul, ""});
  // Sets the top bit and some low ones, so an id cut short or read as signed does not come back
  // equal.
  append_delivery(batch, (uint64_t{1} << 63) + 5, {"t", "hi", "alice", "bob"});
  // Batches are cut by these sizes, to stay within the server's limit.
  EXPECT_EQ(batch.size(), kBatchHeaderBytes + 9 + delivery_size({"chat", big, nul, ""}) +
                              delivery_size({"t", "hi", "alice", "bob"}));
  std::string_view rest = batch;
  std::string_view subject;
  ASSERT_TRUE(take_delivery_batch_header(rest, subject));
  EXPECT_EQ(subject, "inbox.3.7");
  uint64_t id = 0;
  Delivery d;
  ASSERT_TRUE(take_delivery(rest, id, d));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(d.msg_type, "chat");
  EXPECT_EQ(d.message, big);
  EXPECT_EQ(d.sender, nul);
  EXPECT_EQ(d.recipient, "");
  ASSERT_TRUE(take_delivery(rest, id, d));
  EXPECT_EQ(id, (uint64_t{1} << 63) + 5);
  EXPECT_EQ(d.recipient, "bob");
  EXPECT_TRUE(rest.empty());

  std::string small;
  append_delivery(small, 9, {"t", "hi", "alice", "bob"});
  // Stops short of the full size, since the whole delivery is valid. The view is made anew each
  // time because the reader may move it.
  for (size_t n = 0; n < small.size(); ++n) {
    std::string_view cut = std::string_view(small).substr(0, n);
    EXPECT_FALSE(take_delivery(cut, id, d)) << n;
  }
  // A length that claims more than there is.
  std::string_view huge = "\xff\xff\xff\xff"sv;
  EXPECT_FALSE(take_delivery_batch_header(huge, subject));
}

TEST(ClusterCodecAnswer, BatchRoundTripsEachOutcomeAndRejectsMalformedOnes) {
  std::string batch;
  append_answer(batch, 7, Outcome::kDelivered);
  append_answer(batch, 8, Outcome::kNotFound);
  append_answer(batch, 9, Outcome::kFailed, "websocket: close sent");
  std::string_view rest = batch;
  struct Want {
    uint64_t id;
    Outcome outcome;
    std::string_view text;
  };
  for (const Want& want : {Want{7, Outcome::kDelivered, ""}, Want{8, Outcome::kNotFound, ""},
                           Want{9, Outcome::kFailed, "websocket: close sent"}}) {
    uint64_t id = 0;
    AnswerView answer;
    ASSERT_TRUE(take_answer(rest, id, answer));
    EXPECT_EQ(id, want.id);
    EXPECT_EQ(answer.outcome, want.outcome);
    EXPECT_EQ(answer.failure_text, want.text);
  }
  EXPECT_TRUE(rest.empty());
  std::string one;
  append_answer(one, 1, Outcome::kFailed, "x");
  std::string unknown = one;
  // The byte after the eight of the id tells the outcome, and 'X' stands for none.
  unknown[8] = 'X';
  for (std::string_view bad : {std::string_view(one).substr(0, one.size() - 1),
                               std::string_view(one).substr(0, 8), std::string_view(unknown)}) {
    uint64_t id = 0;
    AnswerView answer;
    EXPECT_FALSE(take_answer(bad, id, answer)) << bad.size();
  }
}

// After a reconnection: the lane's notice, the probe that travels with the
// deliveries, and its answer on the answer subject. Each is told apart from
// the batches that share its subject by its first byte, and a malformed one
// is refused whole.
TEST(ClusterCodecProbe, NoticeProbeAndAnswerRoundTripAndAreToldFromBatches) {
  std::string_view node;
  uint32_t lane = 0;
  std::string notice = encode_lane("4f2a9c", 11);
  ASSERT_TRUE(decode_lane(notice, node, lane));
  EXPECT_EQ(node, "4f2a9c");
  EXPECT_EQ(lane, 11u);
  for (std::string_view bad :
       {""sv, "4f2a9c"sv, " 1"sv, "4f2a9c "sv, "4f2a9c 1x"sv, "4f2a9c 99999999999"sv}) {
    EXPECT_FALSE(decode_lane(bad, node, lane)) << bad;
  }

  std::string probe;
  append_probe(probe, "inbox.3.a", 42);
  std::string_view subject;
  uint64_t number = 0;
  ASSERT_TRUE(take_probe(probe, subject, number));
  EXPECT_EQ(subject, "inbox.3.a");
  EXPECT_EQ(number, 42u);
  std::string batch;
  begin_delivery_batch(batch, "inbox.3.a");
  append_delivery(batch, 1, {"t", "hi", "alice", "bob"});
  EXPECT_TRUE(is_probe(probe));
  EXPECT_FALSE(is_probe(batch));
  std::string_view rest = probe;
  EXPECT_FALSE(take_delivery_batch_header(rest, subject));

  std::vector<uint64_t> writing;
  std::string answer;
  append_probe_answer(answer, 42, {3, uint64_t{1} << 40});
  ASSERT_TRUE(take_probe_answer(answer, number, writing));
  EXPECT_EQ(number, 42u);
  EXPECT_EQ(writing, (std::vector<uint64_t>{3, uint64_t{1} << 40}));
  std::string none;
  append_probe_answer(none, 7, {});
  // The vector still holds the two ids of the answer before, so finding it empty shows that the
  // reader clears it.
  ASSERT_TRUE(take_probe_answer(none, number, writing));
  EXPECT_TRUE(writing.empty());
  std::string answers;
  append_answer(answers, 1, Outcome::kDelivered);
  EXPECT_TRUE(is_probe_answer(answer));
  EXPECT_FALSE(is_probe_answer(answers));

  // Cut anywhere, or with a byte to spare, or counting more ids than it has.
  std::string overcounted = answer;
  // Byte 12 lies in the count of ids, which now claims far more than the two that follow.
  overcounted[12] = '\x7f';
  for (size_t n = 0; n < probe.size(); ++n) {
    EXPECT_FALSE(take_probe(probe.substr(0, n), subject, number)) << n;
  }
  for (size_t n = 0; n < answer.size(); ++n) {
    EXPECT_FALSE(take_probe_answer(answer.substr(0, n), number, writing)) << n;
  }
  EXPECT_FALSE(take_probe(probe + "x", subject, number));
  EXPECT_FALSE(take_probe_answer(answer + "x", number, writing));
  EXPECT_FALSE(take_probe_answer(overcounted, number, writing));
}

}  // namespace
}  // namespace chat_relay::cluster_codec
