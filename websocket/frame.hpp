// WebSocket framing for the server role: an incremental reader of client
// frames and the writers of server frames. Pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace chat_relay::ws {

// Incoming messages are bounded so that one client cannot make the server
// allocate without limit; 1 MiB is far above any chat message.
inline constexpr size_t kMaxMessageBytes = 1 << 20;

// Longest frame header the server writes: 2 bytes + 8-byte length (+ room
// for a mask it never sets).
inline constexpr size_t kMaxFrameHeader = 14;

enum class Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

enum class MessageType { kText, kBinary };

struct ReadEvent {
  enum class Kind {
    kNeedMore,       // every input byte was used; no event yet
    kMessage,        // a whole data message: message_type(), message()
    kPing,           // answer with a pong carrying control_payload()
    kPong,           // nothing to do
    kClose,          // a valid close frame: close_code(), close_reason()
    kProtocolError,  // send close 1002 + error_reason(); fail "websocket: " + reason
    kTooBig,  // past the message bound: send close 1009; fail "websocket: read limit exceeded"
    kLengthOverflow,  // 64-bit length with its top bit set: fail "websocket: read limit exceeded"
  };
  Kind kind = Kind::kNeedMore;
  size_t consumed = 0;  // input bytes used up to and including this event
};

// Reads client frames from a byte stream fed in pieces of any size. Payloads
// are unmasked in place. A message that arrives whole, as one frame inside
// one piece of input, is returned as a view into that input (no copy);
// otherwise it is collected in the reader's own buffer.
class FrameReader {
 public:
  explicit FrameReader(size_t max_message = kMaxMessageBytes);

  // Consumes input up to the next event. After kMessage, kPing and kClose
  // the views below stay valid until the next call to feed() or trim(), or
  // until the input buffer changes. After an error event the reader is
  // finished: every later feed() returns the same event and consumes nothing.
  ReadEvent feed(std::span<char> data);

  MessageType message_type() const { return type_; }
  std::string_view message() const { return message_; }
  std::string_view control_payload() const { return {control_, control_length_}; }
  uint16_t close_code() const { return close_code_; }  // 1005 for an empty close frame
  std::string_view close_reason() const;
  std::string_view error_reason() const { return error_; }

  // Drops a collected message buffer that grew large, so an idle connection
  // does not keep it. A message still being collected is kept; a finished
  // one is released (message() is then empty).
  void trim();

  // True between messages: no frame and no fragmented message is in
  // progress, so nothing the reader holds is needed for the next byte.
  bool at_message_boundary() const {
    return stage_ == Stage::kBaseHeader && header_have_ == 0 && !fragmented_;
  }

  // Reading a long payload through a small buffer costs a read call and a
  // copy per piece. While a data frame has at least `min_remaining` payload
  // bytes still to come, this returns room for all of them at the end of the
  // message buffer (else it is empty): the caller reads the stream straight
  // into it and passes the count read (at most its size) to feed_payload(),
  // which returns the event that feed() would have.
  std::span<char> payload_room(size_t min_remaining);
  ReadEvent feed_payload(size_t length);

  // Heap bytes the reader holds (its buffers' capacity).
  size_t held_bytes() const;

 private:
  enum class Stage : uint8_t { kBaseHeader, kExtendedLength, kMaskKey, kPayload };

  ReadEvent::Kind fail(ReadEvent::Kind kind);
  ReadEvent::Kind check_base_header();
  ReadEvent::Kind check_length();
  ReadEvent::Kind finish_control();
  bool is_control() const { return opcode_ >= 8; }

  size_t max_message_;
  // Frame header in progress: header_need_ is where the current stage ends.
  Stage stage_ = Stage::kBaseHeader;
  uint8_t header_[kMaxFrameHeader] = {};
  size_t header_have_ = 0;
  size_t header_need_ = 2;
  // Current frame.
  bool fin_ = false;
  uint8_t opcode_ = 0;
  uint8_t mask_[4] = {};
  size_t mask_pos_ = 0;
  uint64_t frame_length_ = 0;
  uint64_t remaining_ = 0;
  // Message in progress.
  bool fragmented_ = false;
  bool message_done_ = false;  // the last event was kMessage
  uint64_t message_length_ = 0;
  MessageType type_ = MessageType::kText;
  std::string collected_;
  std::string_view message_;
  // Control frame payload.
  char control_[125] = {};
  size_t control_length_ = 0;
  uint16_t close_code_ = 1005;
  std::string error_;
  ReadEvent::Kind failed_ = ReadEvent::Kind::kNeedMore;  // set once an error event was returned
};

// Writes the header of an unmasked frame with FIN set into `out`, the length
// in its shortest form. Returns the header's length: 2, 4 or 10.
size_t write_frame_header(uint8_t* out, Opcode opcode, uint64_t payload_length);

// The payload of a close frame: the code (big-endian) then the reason, cut
// so the whole payload is at most 125 bytes. Returns its length.
size_t write_close_payload(uint8_t* out, uint16_t code, std::string_view reason);

// Close codes a peer may send: 1000-1003, 1007-1013, 3000-4999.
bool is_valid_close_code(int code);

// Appends the text of a close failure: "websocket: close 1000 (normal): bye".
void append_close_failure_text(std::string& out, int code, std::string_view reason);

}  // namespace chat_relay::ws
