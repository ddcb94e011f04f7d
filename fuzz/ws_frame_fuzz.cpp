// WebSocket frame reader, fed client bytes as a stream. Byte 0 picks the
// message bound, byte 1 seeds the split points; the rest is the stream.
//
// The same stream is read twice, whole and in pieces of varied sizes (each
// piece in its own allocation, so a read past a piece shows up, some read
// straight into the message buffer as long payloads are), and both reads
// must give the same events. For every event the frames the
// connection would write in answer (pong, close reply, the close frame of a
// protocol error or of a message that is too big) are built with the
// frame writers and checked: FIN set, opcode right, unmasked, payload at
// most 125 bytes, length in its shortest form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/chars.hpp"
#include "websocket/frame.hpp"

namespace {

namespace ws = chat_relay::ws;
namespace chars = chat_relay::chars;
using Kind = ws::ReadEvent::Kind;

struct Event {
  Kind kind;
  ws::MessageType type;
  std::string payload;  // message, ping payload, close reason or error reason
  uint16_t code;
  bool operator==(const Event&) const = default;
};

bool close_code_allowed(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// Checks a frame header written by write_frame_header for `length`.
void check_header(const std::vector<uint8_t>& h, size_t n, ws::Opcode opcode, uint64_t length) {
  FUZZ_CHECK(h[0] == (0x80 | static_cast<uint8_t>(opcode)));  // FIN, no RSV bits
  FUZZ_CHECK((h[1] & 0x80) == 0);                             // never masked
  if (length <= 125) {
    FUZZ_CHECK(n == 2 && h[1] == length);
  } else if (length <= 0xFFFF) {
    FUZZ_CHECK(n == 4 && h[1] == 126 && static_cast<uint64_t>((h[2] << 8) | h[3]) == length);
  } else {
    FUZZ_CHECK(n == 10 && h[1] == 127);
    uint64_t v = 0;
    for (size_t i = 2; i < 10; ++i) v = (v << 8) | h[i];
    FUZZ_CHECK(v == length);
  }
}

// The close frame the connection sends with `code` and `reason`.
void check_close_frame(uint16_t code, std::string_view reason) {
  std::vector<uint8_t> payload(125);  // exactly the control frame limit
  const size_t n = ws::write_close_payload(payload.data(), code, reason);
  FUZZ_CHECK(n >= 2 && n <= 125);
  FUZZ_CHECK(((payload[0] << 8) | payload[1]) == code);
  FUZZ_CHECK(n - 2 == std::min<size_t>(reason.size(), 123));
  FUZZ_CHECK(std::memcmp(payload.data() + 2, reason.data(), n - 2) == 0);
  std::vector<uint8_t> header(ws::kMaxFrameHeader);
  const size_t h = ws::write_frame_header(header.data(), ws::Opcode::kClose, n);
  check_header(header, h, ws::Opcode::kClose, n);
}

// Checks one event and what the connection writes for it; returns true when
// reading ends with it.
bool check_event(const ws::FrameReader& r, const ws::ReadEvent& ev, size_t max_message,
                 std::vector<Event>& events) {
  Event e{ev.kind, ws::MessageType::kText, {}, 0};
  bool ends = true;
  std::vector<uint8_t> header(ws::kMaxFrameHeader);
  switch (ev.kind) {
    case Kind::kNeedMore:
      return false;
    case Kind::kMessage: {
      const std::string_view m = r.message();
      FUZZ_CHECK(m.size() <= max_message);
      FUZZ_CHECK(chars::is_valid_utf8(m) == fuzz::valid_utf8(m));
      // The relay writes messages with the same header writer.
      const size_t h = ws::write_frame_header(header.data(), ws::Opcode::kText, m.size());
      check_header(header, h, ws::Opcode::kText, m.size());
      e.type = r.message_type();
      e.payload = m;
      ends = false;
      break;
    }
    case Kind::kPing: {
      const std::string_view p = r.control_payload();
      FUZZ_CHECK(p.size() <= 125);
      const size_t h = ws::write_frame_header(header.data(), ws::Opcode::kPong, p.size());
      check_header(header, h, ws::Opcode::kPong, p.size());
      e.payload = p;
      ends = false;
      break;
    }
    case Kind::kPong:
      ends = false;
      break;
    case Kind::kClose: {
      const uint16_t code = r.close_code();
      const std::string_view reason = r.close_reason();
      FUZZ_CHECK(code == 1005 ? reason.empty() : close_code_allowed(code));
      FUZZ_CHECK(reason.size() <= 123);
      FUZZ_CHECK(fuzz::valid_utf8(reason));
      if (code == 1005) {
        const size_t h = ws::write_frame_header(header.data(), ws::Opcode::kClose, 0);
        check_header(header, h, ws::Opcode::kClose, 0);
      } else {
        check_close_frame(code, "");  // the reply echoes the code, no reason
      }
      e.code = code;
      e.payload = reason;
      break;
    }
    case Kind::kProtocolError:
      FUZZ_CHECK(!r.error_reason().empty());
      check_close_frame(1002, r.error_reason());
      e.payload = r.error_reason();
      break;
    case Kind::kTooBig:
      check_close_frame(1009, "");
      break;
    case Kind::kLengthOverflow:
      break;
  }
  events.push_back(std::move(e));
  return ends;
}

// After the last input byte the reader holds no event back: a reader that
// did would leave its session waiting for bytes that never come.
void check_nothing_pending(ws::FrameReader& r) {
  std::vector<char> none(1);
  const ws::ReadEvent ev = r.feed(std::span<char>(none.data(), 0));
  FUZZ_CHECK(ev.kind == Kind::kNeedMore && ev.consumed == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_message = (data[0] & 0x80) ? ws::kMaxMessageBytes : 1 + data[0] * 8u;
  fuzz::SplitRng rng{data[1]};
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The close payload writer cuts any reason to fit a control frame.
  check_close_frame(static_cast<uint16_t>((data[0] << 8) | data[1]), stream.substr(0, 300));

  // Feeds one piece of input until it is used up or the reader ends;
  // `after` runs after each event (the pieces run trims there).
  auto feed_piece = [&](ws::FrameReader& reader, std::span<char> rest, std::vector<Event>& events,
                        auto after) {
    bool ended = false;
    while (!rest.empty() && !ended) {
      const ws::ReadEvent ev = reader.feed(rest);
      FUZZ_CHECK(ev.consumed <= rest.size());
      if (ev.kind == Kind::kNeedMore)
        FUZZ_CHECK(ev.consumed == rest.size());
      else
        FUZZ_CHECK(ev.consumed > 0);
      ended = check_event(reader, ev, max_message, events);
      rest = rest.subspan(ev.consumed);
      after(reader, ev);
    }
    return ended;
  };
  auto nothing = [](ws::FrameReader&, const ws::ReadEvent&) {};

  // Whole: the stream as one piece of input.
  std::vector<Event> whole_events;
  {
    ws::FrameReader reader(max_message);
    std::vector<char> buffer(stream.begin(), stream.end());
    if (!feed_piece(reader, buffer, whole_events, nothing)) check_nothing_pending(reader);
  }

  // In pieces, trimming the collected buffer now and then, as the
  // connection may: after handing out a message and when idle.
  std::vector<Event> piece_events;
  {
    ws::FrameReader reader(max_message);
    auto maybe_trim = [&rng](ws::FrameReader& r, const ws::ReadEvent& ev) {
      if (ev.kind == Kind::kMessage && (rng.next() & 3) == 0) r.trim();
      if (ev.kind == Kind::kNeedMore && (rng.next() & 7) == 0) r.trim();
    };
    size_t offset = 0;
    bool ended = false;
    while (offset < stream.size() && !ended) {
      const size_t want = 1 + rng.next() % (size_t{1} << (rng.next() % 11));
      // Now and then the piece goes straight into the message buffer, as
      // the connection reads a long payload.
      std::span<char> room =
          (rng.next() & 1) ? reader.payload_room(1 + rng.next() % 64) : std::span<char>();
      if (!room.empty()) {
        const size_t n = std::min({want, room.size(), stream.size() - offset});
        std::memcpy(room.data(), stream.data() + offset, n);
        offset += n;
        const ws::ReadEvent ev = reader.feed_payload(n);
        FUZZ_CHECK(ev.consumed == n);
        FUZZ_CHECK(ev.kind == Kind::kNeedMore || ev.kind == Kind::kMessage);
        ended = check_event(reader, ev, max_message, piece_events);
        maybe_trim(reader, ev);
        continue;
      }
      const size_t n = std::min(want, stream.size() - offset);
      std::vector<char> piece(stream.begin() + offset, stream.begin() + offset + n);
      offset += n;
      ended = feed_piece(reader, piece, piece_events, maybe_trim);
    }
    if (!ended) check_nothing_pending(reader);
  }

  FUZZ_CHECK(whole_events == piece_events);
  return 0;
}
