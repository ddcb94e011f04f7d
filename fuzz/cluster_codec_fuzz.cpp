// What other cluster nodes send: the whole input is read as a delivery
// batch, as an answer batch, as a stored claim and as a hex key, and used as
// a client name. Another node's bytes are untrusted, like a client's.
// - Batches: every view lies inside the input, and encoding what was taken
//   gives back exactly the bytes taken, message by message.
// - A lane's notice, a probe and a probe's answer decode only from exactly
//   their encoding; a probe is never taken for a delivery batch.
// - Claims: a decoded claim has a node without spaces and encodes to a
//   value that decodes to it again, byte for byte the input when its
//   numbers are written the plain way.
// - hex_decode takes exactly the even-length hex texts, either case.
// - name_key uses only the key characters, spells short names out, hashes
//   long ones to a fixed length, and a reused buffer gives the same key.
// - Encoding the input's own pieces decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/codec.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

namespace codec = chat_relay::cluster_codec;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// How many bytes of `input` the views before `rest` have used.
size_t used(std::string_view input, std::string_view rest) {
  return static_cast<size_t>(rest.data() - input.data());
}

void check_delivery_batch(std::string_view input) {
  std::string_view rest = input;
  std::string_view subject;
  if (!codec::take_delivery_batch_header(rest, subject)) return;
  FUZZ_CHECK(fuzz::within(subject, input) && fuzz::within(rest, input));
  std::string again;
  codec::begin_delivery_batch(again, subject);
  FUZZ_CHECK(again == input.substr(0, used(input, rest)));
  while (!rest.empty()) {
    const size_t before = used(input, rest);
    uint64_t id = 0;
    codec::Delivery d;
    if (!codec::take_delivery(rest, id, d)) break;
    for (std::string_view field : {d.msg_type, d.message, d.sender, d.recipient}) {
      FUZZ_CHECK(fuzz::within(field, input));
    }
    std::string one;
    codec::append_delivery(one, id, d);
    FUZZ_CHECK(one == input.substr(before, used(input, rest) - before));
  }
}

void check_answer_batch(std::string_view input) {
  std::string_view rest = input;
  while (!rest.empty()) {
    const size_t before = used(input, rest);
    uint64_t id = 0;
    codec::AnswerView answer;
    if (!codec::take_answer(rest, id, answer)) break;
    FUZZ_CHECK(answer.outcome == codec::Outcome::kDelivered ||
               answer.outcome == codec::Outcome::kNotFound ||
               answer.outcome == codec::Outcome::kFailed);
    FUZZ_CHECK(fuzz::within(answer.failure_text, input));
    std::string one;
    codec::append_answer(one, id, answer.outcome, answer.failure_text);
    FUZZ_CHECK(one == input.substr(before, used(input, rest) - before));
  }
}

void check_probes(std::string_view input) {
  std::string_view node;
  uint32_t lane = 0;
  if (codec::decode_lane(input, node, lane)) {
    FUZZ_CHECK(fuzz::within(node, input) && node.find(' ') == std::string_view::npos);
    // A number written the plain way gives back the input.
    if (codec::encode_lane(node, lane).size() == input.size()) {
      FUZZ_CHECK(codec::encode_lane(node, lane) == input);
    }
  }
  std::string_view subject;
  uint64_t probe = 0;
  if (codec::take_probe(input, subject, probe)) {
    FUZZ_CHECK(fuzz::within(subject, input));
    std::string again;
    codec::append_probe(again, subject, probe);
    FUZZ_CHECK(again == input);
    std::string_view rest = input;
    FUZZ_CHECK(!codec::take_delivery_batch_header(rest, subject));
  }
  std::vector<uint64_t> writing;
  if (codec::take_probe_answer(input, probe, writing)) {
    std::string again;
    codec::append_probe_answer(again, probe, writing);
    FUZZ_CHECK(again == input);
  }
}

void check_claim(std::string_view input) {
  const std::optional<codec::Claim> claim = codec::decode_claim(input);
  if (!claim) return;
  FUZZ_CHECK(!claim->node.empty() && claim->node.find(' ') == std::string::npos);
  const std::string encoded =
      codec::encode_claim(claim->node, claim->seq, claim->lane, claim->name);
  const std::optional<codec::Claim> back = codec::decode_claim(encoded);
  FUZZ_CHECK(back && back->node == claim->node && back->seq == claim->seq &&
             back->lane == claim->lane && back->name == claim->name);
  // "node seq lane name": with both numbers in plain decimal the value is
  // the encoding itself.
  std::string_view rest = input.substr(claim->node.size() + 1);
  const std::string_view seq_text = rest.substr(0, rest.find(' '));
  rest.remove_prefix(seq_text.size() + 1);
  const std::string_view lane_text = rest.substr(0, rest.find(' '));
  if (seq_text == std::to_string(claim->seq) && lane_text == std::to_string(claim->lane)) {
    FUZZ_CHECK(encoded == input);
  }
}

void check_hex(std::string_view input) {
  bool hex_text = input.size() % 2 == 0;
  for (char c : input) hex_text = hex_text && is_hex(c);
  const std::optional<std::string> decoded = codec::hex_decode(input);
  FUZZ_CHECK(decoded.has_value() == hex_text);
  if (decoded) {
    FUZZ_CHECK(decoded->size() * 2 == input.size());
    FUZZ_CHECK(codec::hex_encode(*decoded) == lowered(input));
  }
}

void check_name_key(std::string_view name) {
  const std::string key = codec::name_key(name);
  FUZZ_CHECK(!key.empty());
  FUZZ_CHECK(key.find_first_not_of("0123456789abcdef", 1) == std::string::npos);
  if (name.size() <= codec::kMaxPlainKeyName) {
    FUZZ_CHECK(key[0] == 'n');
    FUZZ_CHECK(codec::hex_decode(std::string_view(key).substr(1)) == std::string(name));
  } else {
    FUZZ_CHECK(key[0] == 'h' && key.size() == 65);
  }
  // The buffer keeps whatever the previous input left in it.
  thread_local std::string reused;
  codec::assign_name_key(reused, name);
  FUZZ_CHECK(reused == key);
}

// The input cut at its first four NUL bytes: answer subject and the four
// envelope values, sent as one delivery; and its first piece as an answer's
// failure text.
void check_round_trip(std::string_view input) {
  std::string_view pieces[5];
  std::string_view rest = input;
  for (int i = 0; i < 4; ++i) {
    const size_t nul = rest.find('\0');
    pieces[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  pieces[4] = rest;
  const uint64_t id = input.size() * 0x9E3779B97F4A7C15ull;
  std::string batch;
  codec::begin_delivery_batch(batch, pieces[0]);
  codec::append_delivery(batch, id, {pieces[1], pieces[2], pieces[3], pieces[4]});
  std::string_view bytes = batch;
  std::string_view subject;
  uint64_t got_id = 0;
  codec::Delivery d;
  FUZZ_CHECK(codec::take_delivery_batch_header(bytes, subject) && subject == pieces[0]);
  FUZZ_CHECK(codec::take_delivery(bytes, got_id, d) && bytes.empty() && got_id == id);
  FUZZ_CHECK(d.msg_type == pieces[1] && d.message == pieces[2] && d.sender == pieces[3] &&
             d.recipient == pieces[4]);

  std::string answers;
  codec::append_answer(answers, id, codec::Outcome::kFailed, pieces[0]);
  codec::append_answer(answers, id + 1, codec::Outcome::kDelivered);
  bytes = answers;
  codec::AnswerView answer;
  FUZZ_CHECK(codec::take_answer(bytes, got_id, answer) && got_id == id &&
             answer.outcome == codec::Outcome::kFailed && answer.failure_text == pieces[0]);
  FUZZ_CHECK(codec::take_answer(bytes, got_id, answer) && got_id == id + 1 &&
             answer.outcome == codec::Outcome::kDelivered && answer.failure_text.empty());
  FUZZ_CHECK(bytes.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_delivery_batch(input);
  check_answer_batch(input);
  check_probes(input);
  check_claim(input);
  check_hex(input);
  check_name_key(input);
  check_round_trip(input);
  return 0;
}
