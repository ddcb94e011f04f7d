// The bytes that cluster nodes exchange through NATS: keys and subjects for
// client names, the claim stored under a name, the cross-node delivery
// request and its answer. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat_relay::cluster_codec {

// Names up to this length are keyed by their hex form, so a key can be read
// back by eye; longer ones by the hex of their SHA-256. NATS rejects a
// protocol line longer than 4096 bytes (subject and reply included), and a
// client name may be as long as a request path.
inline constexpr size_t kMaxPlainKeyName = 256;

std::string hex_encode(std::string_view bytes);
// Nullopt for an odd length or a character that is not a hex digit.
std::optional<std::string> hex_decode(std::string_view hex);

// The key-value key of a client name: "n" + hex for short names (the empty
// name included, whose key is "n"), "h" + hex(SHA-256) for long ones. Only
// the characters 0-9, a-f, n and h occur, all valid in keys and subjects.
std::string name_key(std::string_view name);
// The same into `out` (its old contents replaced), which keeps its capacity.
void assign_name_key(std::string& out, std::string_view name);

// What a node stores under a name's key when it registers the name: its node
// id, the number of this registration on that node, the node's event loop
// that serves the connection (messages for the name are addressed to it), and
// the name itself (a hashed key cannot be read back).
struct Claim {
  std::string node;
  uint64_t seq = 0;
  uint32_t lane = 0;
  std::string name;
};
std::string encode_claim(std::string_view node, uint64_t seq, uint32_t lane, std::string_view name);
std::optional<Claim> decode_claim(std::string_view value);

// Messages for recipients on another node travel in batches: a node sends
// everything its event loop has for one node as one NATS message, and the
// recipient's node answers in batches too, so that the per-message cost of a
// NATS message and of waking threads is paid once per batch.
//
// A delivery batch: the subject for the answers (4-byte big-endian length and
// its bytes), then per message its request id (8 bytes, big-endian) and the
// four envelope values, each as a 4-byte length and its bytes, so any bytes
// pass.
struct Delivery {
  std::string_view msg_type;
  std::string_view message;
  std::string_view sender;
  std::string_view recipient;
};
void begin_delivery_batch(std::string& out, std::string_view answer_subject);
void append_delivery(std::string& out, uint64_t id, const Delivery& delivery);
// The bytes append_delivery adds for `delivery`.
size_t delivery_size(const Delivery& delivery);
// What a batch's header takes beside its answer subject.
inline constexpr size_t kBatchHeaderBytes = 4;
// Takes the batch's answer subject off the front of `bytes`. The views point
// into the batch. False when the lengths do not add up.
bool take_delivery_batch_header(std::string_view& bytes, std::string_view& answer_subject);
// Takes one message off the front of `bytes`; false when the lengths do not
// add up (the rest of the batch is then unusable).
bool take_delivery(std::string_view& bytes, uint64_t& id, Delivery& delivery);

// The recipient node's answer: delivered, not registered there, or the write
// failed with a text. An answer batch is, per message, its request id (8
// bytes), the outcome (one byte: D, N or F) and the failure text (4-byte
// length and its bytes).
enum class Outcome { kDelivered, kNotFound, kFailed };
struct Answer {
  Outcome outcome = Outcome::kNotFound;
  std::string failure_text;
};
struct AnswerView {
  Outcome outcome = Outcome::kNotFound;
  std::string_view failure_text;
};
void append_answer(std::string& out, uint64_t id, Outcome outcome,
                   std::string_view failure_text = {});
// False at a malformed answer (unknown outcome, lengths that do not add up).
bool take_answer(std::string_view& bytes, uint64_t& id, AnswerView& answer);

// A lane whose NATS connection came back says so to every lane of the
// cluster, naming itself: its node and its index.
std::string encode_lane(std::string_view node, uint32_t lane);
// False for anything but "node lane"; `node` points into `bytes`.
bool decode_lane(std::string_view bytes, std::string_view& node, uint32_t& lane);

// A probe goes where a sender's deliveries go, after them, and asks which
// of them are still being written. It starts with kProbeMark, which no
// delivery batch starts with (its first byte is the top byte of its answer
// subject's length, always 0), then the answer subject (4-byte length and
// its bytes) and the probe's number (8 bytes).
inline constexpr char kProbeMark = 'P';
void append_probe(std::string& out, std::string_view answer_subject, uint64_t probe);
bool is_probe(std::string_view bytes);
// False unless `bytes` is exactly one probe; `answer_subject` points into it.
bool take_probe(std::string_view bytes, std::string_view& answer_subject, uint64_t& probe);
// The answer to a probe, on the asker's answer subject: kProbeMark (never
// the first byte of an answer batch, whose ids start from 1), the probe's
// number, and the ids of the asker's messages still being written (4-byte
// count, 8 bytes each).
void append_probe_answer(std::string& out, uint64_t probe, const std::vector<uint64_t>& writing);
bool is_probe_answer(std::string_view bytes);
// False unless `bytes` is exactly one probe answer.
bool take_probe_answer(std::string_view bytes, uint64_t& probe, std::vector<uint64_t>& writing);

}  // namespace chat_relay::cluster_codec
