#include "websocket/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "server/chars.hpp"

namespace chat_relay::ws {
namespace {

using Kind = ReadEvent::Kind;

// A collected message buffer above this capacity is released by trim(): it
// keeps an ordinary chat message's buffer warm and lets go of the rare
// large one.
constexpr size_t kKeptCollectedCapacity = 4096;

// XORs `length` bytes with the masking key, starting at key position `pos`,
// and advances `pos`. Eight bytes at a time: a key rotated to `pos` and
// repeated twice masks any aligned run of 8, since 8 is a multiple of 4.
void unmask(char* data, size_t length, const uint8_t key[4], size_t& pos) {
  size_t i = 0;
  if (length >= 16) {
    uint8_t rotated[8];
    for (size_t k = 0; k < 8; ++k) rotated[k] = key[(pos + k) & 3];
    uint64_t key64;
    std::memcpy(&key64, rotated, 8);
    for (; i + 8 <= length; i += 8) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      word ^= key64;
      std::memcpy(data + i, &word, 8);
    }
  }
  for (; i < length; ++i) data[i] = static_cast<char>(data[i] ^ key[(pos + i) & 3]);
  pos = (pos + length) & 3;
}

void append_decimal(std::string& out, uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void add_problem(std::string& problems, std::string_view problem) {
  if (!problems.empty()) problems.append(", ");
  problems.append(problem);
}

}  // namespace

FrameReader::FrameReader(size_t max_message) : max_message_(max_message) {}

std::string_view FrameReader::close_reason() const {
  if (control_length_ < 2) return {};
  return {control_ + 2, control_length_ - 2};
}

void FrameReader::trim() {
  // Only a finished message may go: a fragmented one still being collected
  // has to survive a pause between reads.
  if (message_length_ != 0 && !message_done_) return;
  collected_.clear();
  if (collected_.capacity() > kKeptCollectedCapacity) std::string().swap(collected_);
  message_ = {};
  message_length_ = 0;
  message_done_ = false;
}

size_t FrameReader::held_bytes() const {
  // A string's own object holds short texts; only a longer one is on the heap.
  auto heap = [](const std::string& s) -> size_t {
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
  };
  return heap(collected_) + heap(error_);
}

std::span<char> FrameReader::payload_room(size_t min_remaining) {
  if (failed_ != Kind::kNeedMore || stage_ != Stage::kPayload || is_control()) return {};
  if (remaining_ < min_remaining || remaining_ == 0) return {};
  if (message_done_) {
    collected_.clear();
    message_length_ = 0;
    message_done_ = false;
  }
  message_ = {};
  // The frame length was checked against the message bound, so this stays
  // within it.
  const size_t end = static_cast<size_t>(message_length_ + remaining_);
  if (collected_.size() < end) collected_.resize(end);
  return {collected_.data() + message_length_, static_cast<size_t>(remaining_)};
}

ReadEvent FrameReader::feed_payload(size_t length) {
  unmask(collected_.data() + message_length_, length, mask_, mask_pos_);
  remaining_ -= length;
  message_length_ += length;
  if (remaining_ != 0) return {Kind::kNeedMore, length};
  stage_ = Stage::kBaseHeader;
  header_have_ = 0;
  header_need_ = 2;
  if (!fin_) return {Kind::kNeedMore, length};
  message_ = std::string_view(collected_.data(), static_cast<size_t>(message_length_));
  message_done_ = true;
  return {Kind::kMessage, length};
}

Kind FrameReader::fail(Kind kind) {
  failed_ = kind;
  return kind;
}

// Everything about a frame that its first two bytes can get wrong is decided
// here, before its length is read, so a broken frame is refused at once.
Kind FrameReader::check_base_header() {
  const uint8_t b0 = header_[0];
  const uint8_t b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  const uint8_t length7 = b1 & 0x7F;

  // No extension is ever agreed, so every reserved bit is an error.
  error_.clear();
  if (b0 & 0x40) add_problem(error_, "RSV1 set");
  if (b0 & 0x20) add_problem(error_, "RSV2 set");
  if (b0 & 0x10) add_problem(error_, "RSV3 set");
  if (opcode_ == 0 && !fragmented_) add_problem(error_, "continuation after FIN");
  if ((opcode_ == 1 || opcode_ == 2) && fragmented_) add_problem(error_, "data before FIN");
  if ((opcode_ >= 3 && opcode_ <= 7) || opcode_ >= 11) {
    std::string problem = "bad opcode ";
    append_decimal(problem, opcode_);
    add_problem(error_, problem);
  }
  if (opcode_ >= 8 && opcode_ <= 10) {
    if (length7 > 125) add_problem(error_, "len > 125 for control");
    if (!fin_) add_problem(error_, "FIN not set on control");
  }
  // Clients must mask: it keeps their bytes from looking like another
  // protocol to intermediaries.
  if ((b1 & 0x80) == 0) add_problem(error_, "bad MASK");
  if (!error_.empty()) return fail(Kind::kProtocolError);

  if (opcode_ <= 2) {
    if (opcode_ != 0) type_ = opcode_ == 1 ? MessageType::kText : MessageType::kBinary;
    fragmented_ = !fin_;
  }

  if (length7 == 126) {
    stage_ = Stage::kExtendedLength;
    header_need_ = 4;
  } else if (length7 == 127) {
    stage_ = Stage::kExtendedLength;
    header_need_ = 10;
  } else {
    frame_length_ = length7;
    return check_length();
  }
  return Kind::kNeedMore;
}

// The length is known: refuse it before a byte of the payload is collected.
Kind FrameReader::check_length() {
  if (header_need_ > 2) {
    frame_length_ = 0;
    for (size_t i = 2; i < header_need_; ++i) frame_length_ = (frame_length_ << 8) | header_[i];
  }
  if (frame_length_ >> 63) return fail(Kind::kLengthOverflow);
  if (!is_control() &&
      (message_length_ > max_message_ || frame_length_ > max_message_ - message_length_)) {
    return fail(Kind::kTooBig);
  }
  stage_ = Stage::kMaskKey;
  header_need_ += 4;
  return Kind::kNeedMore;
}

Kind FrameReader::finish_control() {
  if (opcode_ == static_cast<uint8_t>(Opcode::kPing)) return Kind::kPing;
  if (opcode_ == static_cast<uint8_t>(Opcode::kPong)) return Kind::kPong;
  if (control_length_ < 2) {
    close_code_ = 1005;
    return Kind::kClose;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(control_);
  close_code_ = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  if (!is_valid_close_code(close_code_)) {
    error_ = "bad close code ";
    append_decimal(error_, close_code_);
    return fail(Kind::kProtocolError);
  }
  if (!chars::is_valid_utf8(close_reason())) {
    error_ = "invalid utf8 payload in close frame";
    return fail(Kind::kProtocolError);
  }
  return Kind::kClose;
}

ReadEvent FrameReader::feed(std::span<char> data) {
  if (failed_ != Kind::kNeedMore) return {failed_, 0};
  if (message_done_) {
    collected_.clear();
    message_length_ = 0;
    message_done_ = false;
  }
  message_ = {};

  char* const input = data.data();
  const size_t size = data.size();
  size_t pos = 0;
  for (;;) {
    if (stage_ != Stage::kPayload) {
      const size_t take = std::min(header_need_ - header_have_, size - pos);
      std::memcpy(header_ + header_have_, input + pos, take);
      header_have_ += take;
      pos += take;
      if (header_have_ < header_need_) return {Kind::kNeedMore, pos};

      Kind kind = Kind::kNeedMore;
      switch (stage_) {
        case Stage::kBaseHeader:
          kind = check_base_header();
          break;
        case Stage::kExtendedLength:
          kind = check_length();
          break;
        case Stage::kMaskKey:
          std::memcpy(mask_, header_ + header_need_ - 4, 4);
          mask_pos_ = 0;
          remaining_ = frame_length_;
          control_length_ = 0;
          stage_ = Stage::kPayload;
          break;
        case Stage::kPayload:
          break;
      }
      if (kind != Kind::kNeedMore) return {kind, pos};
      if (stage_ != Stage::kPayload || remaining_ != 0) continue;
      // An empty payload: the frame ends with its header.
    }

    const size_t available = size - pos;
    if (is_control()) {
      // At most 125 bytes, checked with the header.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, available));
      std::memcpy(control_ + control_length_, input + pos, take);
      unmask(control_ + control_length_, take, mask_, mask_pos_);
      control_length_ += take;
      pos += take;
      remaining_ -= take;
      if (remaining_ != 0) return {Kind::kNeedMore, pos};
      stage_ = Stage::kBaseHeader;
      header_have_ = 0;
      header_need_ = 2;
      return {finish_control(), pos};
    }

    // A whole single-frame message inside this input: unmask it where it
    // lies and hand out a view, the common case that costs no copy.
    if (opcode_ != 0 && fin_ && remaining_ == frame_length_ && available >= remaining_) {
      const size_t length = static_cast<size_t>(remaining_);
      unmask(input + pos, length, mask_, mask_pos_);
      message_ = std::string_view(input + pos, length);
      pos += length;
      remaining_ = 0;
      message_length_ = length;
      message_done_ = true;
      stage_ = Stage::kBaseHeader;
      header_have_ = 0;
      header_need_ = 2;
      return {Kind::kMessage, pos};
    }

    // The frame length was checked against the message bound, so the
    // collected buffer never grows past it.
    // The bytes go after what is collected so far; the buffer may already
    // be longer, made room for by payload_room().
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, available));
    const size_t offset = static_cast<size_t>(message_length_);
    if (collected_.size() < offset + take) collected_.resize(offset + take);
    std::memcpy(collected_.data() + offset, input + pos, take);
    unmask(collected_.data() + offset, take, mask_, mask_pos_);
    pos += take;
    remaining_ -= take;
    message_length_ += take;
    if (remaining_ != 0) return {Kind::kNeedMore, pos};
    stage_ = Stage::kBaseHeader;
    header_have_ = 0;
    header_need_ = 2;
    if (fin_) {
      message_ = std::string_view(collected_.data(), static_cast<size_t>(message_length_));
      message_done_ = true;
      return {Kind::kMessage, pos};
    }
  }
}

size_t write_frame_header(uint8_t* out, Opcode opcode, uint64_t payload_length) {
  out[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
  if (payload_length <= 125) {
    out[1] = static_cast<uint8_t>(payload_length);
    return 2;
  }
  if (payload_length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(payload_length >> 8);
    out[3] = static_cast<uint8_t>(payload_length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payload_length >> (56 - 8 * i));
  return 10;
}

size_t write_close_payload(uint8_t* out, uint16_t code, std::string_view reason) {
  // A control frame's payload is at most 125 bytes, the code included.
  constexpr size_t kMaxReason = 125 - 2;
  out[0] = static_cast<uint8_t>(code >> 8);
  out[1] = static_cast<uint8_t>(code);
  const size_t length = std::min(reason.size(), kMaxReason);
  std::memcpy(out + 2, reason.data(), length);
  return 2 + length;
}

bool is_valid_close_code(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

void append_close_failure_text(std::string& out, int code, std::string_view reason) {
  out.append("websocket: close ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code);
  out.append(digits, end);
  std::string_view name;
  switch (code) {
    case 1000:
      name = " (normal)";
      break;
    case 1001:
      name = " (going away)";
      break;
    case 1002:
      name = " (protocol error)";
      break;
    case 1003:
      name = " (unsupported data)";
      break;
    case 1005:
      name = " (no status)";
      break;
    case 1006:
      name = " (abnormal closure)";
      break;
    case 1007:
      name = " (invalid payload data)";
      break;
    case 1008:
      name = " (policy violation)";
      break;
    case 1009:
      name = " (message too big)";
      break;
    case 1010:
      name = " (mandatory extension missing)";
      break;
    case 1011:
      name = " (internal server error)";
      break;
    case 1015:
      name = " (TLS handshake error)";
      break;
    default:
      break;
  }
  out.append(name);
  if (!reason.empty()) {
    out.append(": ");
    out.append(reason);
  }
}

}  // namespace chat_relay::ws
