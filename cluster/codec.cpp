/*
 * Turns names, claims, delivery batches, answers, lane notices and probes into bytes and back. Two
 * styles are used: claims and lane notices are text split at spaces, while batches and probes are
 * binary, with big-endian numbers and length-prefixed fields. The append functions add to the
 * caller's string, so one buffer can gather a batch; the take functions cut what they read off the
 * front of a view, so repeated calls walk through it. Decoded fields of the binary forms are views
 * into the input, which must outlive them.
 */
#include "cluster/codec.hpp"

#include <openssl/sha.h>

#include <charconv>

#include "server/chars.hpp"

namespace chat_relay::cluster_codec {
namespace {

// Writes only the low 32 bits of `n`, so a length must be below 4 GiB for the reader to find the
// field's end.
void append_u32(std::string& out, size_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

void append_u64(std::string& out, uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// Leaves `bytes` and `n` untouched when fewer than 8 bytes remain.
bool take_u64(std::string_view& bytes, uint64_t& n) {
  if (bytes.size() < 8) return false;
  n = 0;
  // The cast to unsigned char matters where char is signed: a byte such as 0xff would otherwise
  // widen to all ones and overwrite the higher bytes already read.
  for (size_t i = 0; i < 8; ++i) n = n << 8 | static_cast<unsigned char>(bytes[i]);
  bytes.remove_prefix(8);
  return true;
}

// From 00 00 00 03 'a' 'b' 'c' 'd' this yields "abc" and leaves "d". When the length exceeds what
// is left, the four length bytes are already gone, so a caller cannot retry on the same view.
bool take_field(std::string_view& bytes, std::string_view& field) {
  if (bytes.size() < 4) return false;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  bytes.remove_prefix(4);
  if (bytes.size() < n) return false;
  field = bytes.substr(0, n);
  bytes.remove_prefix(n);
  return true;
}

}  // namespace

namespace {
void append_hex(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    out.push_back(chars::kHexDigitsLower[c >> 4]);
    out.push_back(chars::kHexDigitsLower[c & 0xf]);
  }
}
}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes);
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = chars::hex_value(hex[i]), lo = chars::hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// The first letter keeps the two forms apart, so a hashed key never equals a plain one. "ab"
// becomes "n6162"; a 256-byte name gives 513 characters, a 257-byte name only 65.
void assign_name_key(std::string& out, std::string_view name) {
  out.clear();
  if (name.size() <= kMaxPlainKeyName) {
    out.push_back('n');
    append_hex(out, name);
    return;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  out.push_back('h');
  append_hex(out, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string name_key(std::string_view name) {
  std::string key;
  assign_name_key(key, name);
  return key;
}

// Gives, for example, "a1 7 2 bob smith". The name goes last because it may contain spaces; the
// node id must not, since decode_claim ends it at the first space.
std::string encode_claim(std::string_view node, uint64_t seq, uint32_t lane,
                         std::string_view name) {
  // Large enough for both numbers: at most 20 digits for `seq`, a space and 10 digits for `lane`,
  // so to_chars cannot run out of room.
  char digits[48];
  char* end = std::to_chars(digits, digits + 24, seq).ptr;
  *end++ = ' ';
  end = std::to_chars(end, digits + sizeof digits, lane).ptr;
  std::string out;
  out.reserve(node.size() + 2 + static_cast<size_t>(end - digits) + name.size());
  out.append(node).push_back(' ');
  out.append(digits, end).push_back(' ');
  out.append(name);
  return out;
}

namespace {
// Takes a decimal number and the space after it off the front of `value`.
template <typename T>
bool take_number(std::string_view& value, T& out) {
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // The end of the input is tested before `*end` is read, as the view need not be followed by a
  // readable byte. A number too large for T arrives here as an error in `ec`.
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() ||
      *end != ' ') {
    return false;
  }
  value.remove_prefix(static_cast<size_t>(end - value.data()) + 1);
  return true;
}
}  // namespace

// Whatever follows the space after the lane is the name, spaces included; "a1 7 2 " therefore
// decodes to the empty name, while "a1 7 2" is refused.
std::optional<Claim> decode_claim(std::string_view value) {
  size_t space = value.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  Claim claim;
  claim.node = std::string(value.substr(0, space));
  value.remove_prefix(space + 1);
  if (!take_number(value, claim.seq) || !take_number(value, claim.lane)) return std::nullopt;
  claim.name = std::string(value);
  return claim;
}

void begin_delivery_batch(std::string& out, std::string_view answer_subject) {
  append_u32(out, answer_subject.size());
  out.append(answer_subject);
}

// The field order here must match the order in which take_delivery reads, as nothing in the bytes
// names a field.
void append_delivery(std::string& out, uint64_t id, const Delivery& d) {
  append_u64(out, id);
  for (std::string_view field : {d.msg_type, d.message, d.sender, d.recipient}) {
    append_u32(out, field.size());
    out.append(field);
  }
}

size_t delivery_size(const Delivery& d) {
  // The id takes 8 bytes and each of the four length prefixes 4, so fields of 1, 5, 3 and 2 bytes
  // come to 24 + 11 = 35. Must change together with append_delivery.
  return 8 + 4 * 4 + d.msg_type.size() + d.message.size() + d.sender.size() + d.recipient.size();
}

bool take_delivery_batch_header(std::string_view& bytes, std::string_view& answer_subject) {
  return take_field(bytes, answer_subject);
}

// Stops at the first part that does not fit, by which time `bytes`, `id` and some fields of `d`
// may already have changed; use them only on true.
bool take_delivery(std::string_view& bytes, uint64_t& id, Delivery& d) {
  return take_u64(bytes, id) && take_field(bytes, d.msg_type) && take_field(bytes, d.message) &&
         take_field(bytes, d.sender) && take_field(bytes, d.recipient);
}

void append_answer(std::string& out, uint64_t id, Outcome outcome, std::string_view failure_text) {
  append_u64(out, id);
  out.push_back(outcome == Outcome::kDelivered ? 'D' : outcome == Outcome::kNotFound ? 'N' : 'F');
  append_u32(out, failure_text.size());
  out.append(failure_text);
}

bool take_answer(std::string_view& bytes, uint64_t& id, AnswerView& answer) {
  if (!take_u64(bytes, id) || bytes.empty()) return false;
  char kind = bytes[0];
  bytes.remove_prefix(1);
  switch (kind) {
    case 'D':
      answer.outcome = Outcome::kDelivered;
      break;
    case 'N':
      answer.outcome = Outcome::kNotFound;
      break;
    case 'F':
      answer.outcome = Outcome::kFailed;
      break;
    default:
      return false;
  }
  return take_field(bytes, answer.failure_text);
}

std::string encode_lane(std::string_view node, uint32_t lane) {
  char digits[16];
  std::string out(node);
  out.push_back(' ');
  out.append(digits, std::to_chars(digits, digits + sizeof digits, lane).ptr);
  return out;
}

// The digits must run to the end of the input, so "a1 3x" is refused, though `lane` has then
// already been set to 3.
bool decode_lane(std::string_view bytes, std::string_view& node, uint32_t& lane) {
  size_t space = bytes.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  node = bytes.substr(0, space);
  std::string_view digits = bytes.substr(space + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), lane);
  return ec == std::errc() && !digits.empty() && end == digits.data() + digits.size();
}

void append_probe(std::string& out, std::string_view answer_subject, uint64_t probe) {
  out.push_back(kProbeMark);
  append_u32(out, answer_subject.size());
  out.append(answer_subject);
  append_u64(out, probe);
}

bool is_probe(std::string_view bytes) {
  return !bytes.empty() && bytes[0] == kProbeMark;
}

// `bytes` is taken by value, so the caller's view stays whole; trailing bytes after the number
// make the result false.
bool take_probe(std::string_view bytes, std::string_view& answer_subject, uint64_t& probe) {
  if (!is_probe(bytes)) return false;
  bytes.remove_prefix(1);
  return take_field(bytes, answer_subject) && take_u64(bytes, probe) && bytes.empty();
}

void append_probe_answer(std::string& out, uint64_t probe, const std::vector<uint64_t>& writing) {
  out.push_back(kProbeMark);
  append_u64(out, probe);
  append_u32(out, writing.size());
  for (uint64_t id : writing) append_u64(out, id);
}

bool is_probe_answer(std::string_view bytes) {
  return !bytes.empty() && bytes[0] == kProbeMark;
}

bool take_probe_answer(std::string_view bytes, uint64_t& probe, std::vector<uint64_t>& writing) {
  if (!is_probe_answer(bytes)) return false;
  bytes.remove_prefix(1);
  if (!take_u64(bytes, probe) || bytes.size() < 4) return false;
  auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])); };
  // Kept in 64 bits so that `count * 8` below cannot wrap, even for the largest 4-byte count.
  uint64_t count = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  bytes.remove_prefix(4);
  // Exactly the ids counted, so a count that claims more is refused before
  // anything is reserved for it.
  if (bytes.size() != count * 8) return false;
  writing.clear();
  writing.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id = 0;
    // Cannot fail here, since the size check above guarantees 8 bytes for each counted id.
    take_u64(bytes, id);
    writing.push_back(id);
  }
  return true;
}

}  // namespace chat_relay::cluster_codec
