/*
 * Feeds hand-built WebSocket frames to FrameReader and checks the events that come out, then
 * checks the frame headers, close payloads and close texts written for the other direction. The
 * small builders at the top make the wire bytes, and describe() turns an event with the reader's
 * state into a string, so most reader cases compare lists of strings. A FrameReader carries state
 * from one feed to the next, so each run starts with a fresh one, and what an event leaves
 * unconsumed has to be fed again. Feeding also changes the input, because payloads are unmasked in
 * place, so inputs are copied before they are reused.
 */
#include "websocket/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace chat_relay::ws {
namespace {

using Kind = ReadEvent::Kind;

// Parts of a frame's first byte, ORed together: kFin | kText is 0x81. Leaving kFin out makes a
// fragment, which later kCont frames carry on and a kFin | kCont frame ends.
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kCont = 0x0;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

// A client frame: first byte `b0`, the shortest length form, masked with a
// key whose bytes all differ so that a wrong key position shows.
std::string frame(uint8_t b0, std::string_view payload, bool masked = true) {
  static constexpr uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string out(1, static_cast<char>(b0));
  const uint8_t mask_bit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  // The mask bit shares a byte with the length or its marker: a masked payload of 200 bytes gives
  // 0xFE (0x80 | 126) and then 0x00 0xC8. The longer lengths go out highest byte first, each cast
  // keeping only the low eight bits of the shifted value.
  if (n <= 125) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  if (masked) out.append(reinterpret_cast<const char*>(kKey), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    // The key position starts at zero in every frame, also in a continuation. An unmasked frame
    // has no key on the wire and XORs with zero, so its payload goes out unchanged.
    out.push_back(static_cast<char>(payload[i] ^ (masked ? kKey[i % 4] : 0)));
  }
  return out;
}

// The code goes first, high byte before low: 1000 is 0x03 0xE8. Nothing is checked or cut here, so
// tests can build invalid codes as well.
std::string close_payload(int code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code));
  out.append(reason);
  return out;
}

// The length comes from the list, so zero bytes count; a string made from a plain literal would
// end at the first one.
std::string bytes(std::initializer_list<uint8_t> list) {
  return std::string(list.begin(), list.end());
}

// The kinds after which run() stops feeding. A close event is not among them.
bool is_error(Kind kind) {
  return kind == Kind::kProtocolError || kind == Kind::kTooBig || kind == Kind::kLengthOverflow;
}

// Has to be called right after the event and before the next feed, since it reads whatever the
// reader holds at that moment. The reader's views are copied into the string, so the result stays
// good when the input or the reader changes later.
std::string describe(const FrameReader& reader, Kind kind) {
  switch (kind) {
    case Kind::kNeedMore:
      return "need more";
    case Kind::kMessage:
      return (reader.message_type() == MessageType::kText ? "text:" : "binary:") +
             std::string(reader.message());
    case Kind::kPing:
      return "ping:" + std::string(reader.control_payload());
    case Kind::kPong:
      return "pong:" + std::string(reader.control_payload());
    case Kind::kClose:
      return "close:" + std::to_string(reader.close_code()) + ":" +
             std::string(reader.close_reason());
    case Kind::kProtocolError:
      return "error:" + std::string(reader.error_reason());
    case Kind::kTooBig:
      return "too big";
    case Kind::kLengthOverflow:
      return "length overflow";
  }
  return "?";
}

// The two lists run in step: ends[i] belongs to events[i].
struct FeedRun {
  std::vector<std::string> events;
  std::vector<size_t> ends;  // input offset just past each event
};

// Feeds `input` in pieces of `piece` bytes (0: whole) the way a socket
// loop does: what an event leaves unconsumed is fed again.
FeedRun run(std::string input, size_t piece, size_t max_message = kMaxMessageBytes) {
  FrameReader reader(max_message);
  FeedRun result;
  size_t offset = 0;
  // An empty input fed whole makes the step zero, but the loop below then has no round to run, so
  // it cannot spin.
  const size_t step = piece == 0 ? input.size() : piece;
  for (size_t begin = 0; begin < input.size(); begin += step) {
    std::span<char> rest(input.data() + begin, std::min(step, input.size() - begin));
    // Offsets count from the start of the whole input, not of the piece. Two masked three-byte
    // messages take 2 + 4 + 3 = 9 bytes each and so end at 9 and 18, whatever the piece size.
    offset = begin;
    // One piece can hold several events, so it is fed until the reader asks for more. After an
    // event that used up the piece this feeds an empty span, which has to give kNeedMore. The
    // guard bounds the loop if a reader never asks.
    for (int guard = 0; guard < 1000; ++guard) {
      ReadEvent event = reader.feed(rest);
      EXPECT_LE(event.consumed, rest.size());
      offset += event.consumed;
      rest = rest.subspan(event.consumed);
      if (event.kind == Kind::kNeedMore) {
        // Asking for more means the reader has taken in everything, even half a header; the caller
        // has no leftover bytes to keep.
        EXPECT_TRUE(rest.empty());
        break;
      }
      result.events.push_back(describe(reader, event.kind));
      result.ends.push_back(offset);
      if (is_error(event.kind)) return result;
    }
  }
  return result;
}

// One input and the exact events it must give, in order. Cases about the size bound set
// max_message to 10 so that short payloads reach it.
struct FrameCase {
  const char* name;
  std::string input;
  std::vector<std::string> events;
  size_t max_message = kMaxMessageBytes;
};

std::vector<FrameCase> frame_cases() {
  // The sizes pick the length form: 200 needs the 16-bit one, 70000 the 64-bit one. The bytes of
  // `big` step by 7 and take all 256 values before repeating, so a payload shifted by a few bytes
  // does not compare equal.
  const std::string long_text(200, 'x');
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Some inputs read bit by bit: 0x73 is no FIN, all three RSV bits and opcode 3, and the 0x00
  // after it has no mask bit, so five problems are reported together. In the fragments over the
  // bound, 0x85 announces a masked length of 5, and 6 + 5 = 11 exceeds 10. A 64-bit length with
  // its top bit set is an overflow, while 0x7F followed by seven 0xFF bytes is merely too big. A
  // close payload of zero or one byte holds no code and is reported as 1005.
  return {
      {"text", frame(kFin | kText, "hello"), {"text:hello"}},
      {"binary", frame(kFin | kBinary, bytes({0, 1, 0xFF})), {"binary:" + bytes({0, 1, 0xFF})}},
      {"empty text", frame(kFin | kText, ""), {"text:"}},
      {"16-bit length", frame(kFin | kText, long_text), {"text:" + long_text}},
      {"64-bit length", frame(kFin | kBinary, big), {"binary:" + big}},
      {"text is not checked as UTF-8", frame(kFin | kText, "\xC0\x80"), {"text:\xC0\x80"}},
      {"back to back",
       frame(kFin | kText, "one") + frame(kFin | kBinary, "two"),
       {"text:one", "binary:two"}},
      {"fragments with a ping between",
       frame(kText, "Hel") + frame(kFin | kPing, "abc") + frame(kCont, "lo ") +
           frame(kFin | kCont, "world") + frame(kFin | kText, "next"),
       {"ping:abc", "text:Hello world", "text:next"}},
      {"type of the first fragment",
       frame(kBinary, "ab") + frame(kFin | kCont, "cd"),
       {"binary:abcd"}},
      {"empty fragments", frame(kText, "") + frame(kCont, "") + frame(kFin | kCont, ""), {"text:"}},
      {"pong", frame(kFin | kPong, "p") + frame(kFin | kText, "t"), {"pong:p", "text:t"}},
      {"empty ping", frame(kFin | kPing, ""), {"ping:"}},
      {"close with reason", frame(kFin | kClose, close_payload(1000, "bye")), {"close:1000:bye"}},
      {"empty close", frame(kFin | kClose, ""), {"close:1005:"}},
      {"one-byte close", frame(kFin | kClose, "\x03"), {"close:1005:"}},
      {"close with UTF-8 reason",
       frame(kFin | kClose, close_payload(4999, "h\xC3\xA9")),
       {"close:4999:h\xC3\xA9"}},
      {"close reason not UTF-8",
       frame(kFin | kClose, close_payload(1000, "\xFF")),
       {"error:invalid utf8 payload in close frame"}},
      {"bad close code",
       frame(kFin | kClose, close_payload(1004, "")),
       {"error:bad close code 1004"}},
      {"RSV1", frame(kFin | 0x40 | kText, "x"), {"error:RSV1 set"}},
      {"unmasked", frame(kFin | kText, "x", false), {"error:bad MASK"}},
      // Header problems come from the first two bytes alone.
      {"every header problem",
       bytes({0x73, 0x00}),
       {"error:RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"}},
      {"bad control header",
       bytes({kPing, 0x7E}),
       {"error:len > 125 for control, FIN not set on control, bad MASK"}},
      {"bad opcode 11", frame(kFin | 0xB, ""), {"error:bad opcode 11"}},
      {"bad opcode 15, RSV2", frame(kFin | 0x20 | 0xF, ""), {"error:RSV2 set, bad opcode 15"}},
      {"continuation first", frame(kFin | kCont, "x"), {"error:continuation after FIN"}},
      {"continuation after a message",
       frame(kFin | kText, "a") + frame(kCont, "b"),
       {"text:a", "error:continuation after FIN"}},
      {"data inside a message",
       frame(kText, "a") + frame(kFin | kText, "b"),
       {"error:data before FIN"}},
      {"64-bit length top bit",
       bytes({kFin | kText, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       {"length overflow"}},
      {"one frame over the bound", frame(kFin | kText, std::string(11, 'a')), {"too big"}, 10},
      {"one frame at the bound",
       frame(kFin | kText, std::string(10, 'a')),
       {"text:" + std::string(10, 'a')},
       10},
      // Refused on the second header, before any of its payload arrives.
      {"fragments over the bound",
       frame(kText, "abcdef") + bytes({kCont | kFin, 0x85}),
       {"too big"},
       10},
      {"bound applies to each message",
       frame(kFin | kText, "abcdef") + frame(kFin | kText, "ghijkl"),
       {"text:abcdef", "text:ghijkl"},
       10},
      {"huge 64-bit length",
       bytes({kFin | kBinary, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       {"too big"}},
  };
}

TEST(FrameReader, CasesWholeAndByteByByte) {
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    FeedRun whole = run(c.input, 0, c.max_message);
    FeedRun single = run(c.input, 1, c.max_message);
    EXPECT_EQ(whole.events, c.events);
    EXPECT_EQ(single.events, c.events);
    // Equal ends show that an event comes at the same input byte however the input is cut; an
    // error found in a header, say, must not wait for payload when the bytes come singly.
    EXPECT_EQ(whole.ends, single.ends);
  }
}

// Splits at every point: exercises the key position carried across feeds,
// also inside the word-wise unmasking of long payloads.
TEST(FrameReader, EverySplitPointGivesTheSameMessage) {
  std::string text;
  for (int i = 0; i < 90; ++i) text.push_back(static_cast<char>('a' + i % 26));
  // The first fragment has 37 bytes, not a multiple of the four-byte key, so the next frames show
  // whether the key position starts afresh. The ping in the middle must leave the half-built
  // message alone. The frames take 43 + 9 + 59 = 111 bytes, which gives 110 split points.
  const std::string input = frame(kText, text.substr(0, 37)) + frame(kFin | kPing, "abc") +
                            frame(kFin | kCont, text.substr(37));
  for (size_t split = 1; split < input.size(); ++split) {
    // A new copy for each split, because the feeds before have unmasked the bytes they were given.
    std::string copy = input;
    FrameReader reader;
    std::vector<std::string> events;
    std::span<char> pieces[2] = {std::span<char>(copy).first(split),
                                 std::span<char>(copy).subspan(split)};
    for (std::span<char> rest : pieces) {
      for (int guard = 0; guard < 10 && !rest.empty(); ++guard) {
        ReadEvent event = reader.feed(rest);
        rest = rest.subspan(event.consumed);
        if (event.kind != Kind::kNeedMore) events.push_back(describe(reader, event.kind));
      }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"ping:abc", "text:" + text})) << "split " << split;
  }
}

TEST(FrameReader, WholeFrameIsAViewIntoTheInput) {
  std::string input = frame(kFin | kText, "hello world, this is long enough") + "rest";
  FrameReader reader;
  ReadEvent event = reader.feed(input);
  ASSERT_EQ(event.kind, Kind::kMessage);
  EXPECT_EQ(event.consumed, input.size() - 4);
  EXPECT_EQ(reader.message(), "hello world, this is long enough");
  // The payload starts after two header bytes and four key bytes. The message points there and
  // reads as plain text, so it was unmasked in the caller's buffer without a copy: the view
  // depends on that buffer staying alive and unchanged.
  EXPECT_EQ(reader.message().data(), input.data() + 6);
}

TEST(FrameReader, FinishedAfterAnError) {
  std::string input = frame(kFin | kText, "x", false) + frame(kFin | kText, "ok");
  FrameReader reader;
  ReadEvent event = reader.feed(input);
  EXPECT_EQ(event.kind, Kind::kProtocolError);
  // Only the two header bytes are taken, as they already show the missing mask. From then on the
  // reader consumes nothing and repeats the same error, even with a well-formed frame further on
  // in the input.
  EXPECT_EQ(event.consumed, 2u);
  std::span<char> rest = std::span<char>(input).subspan(event.consumed);
  event = reader.feed(rest);
  EXPECT_EQ(event.kind, Kind::kProtocolError);
  EXPECT_EQ(event.consumed, 0u);
  EXPECT_EQ(reader.error_reason(), "bad MASK");
}

TEST(FrameReader, TrimKeepsAMessageInProgress) {
  const std::string first(5000, 'a');
  std::string input = frame(kText, first) + frame(kFin | kCont, "end");
  FrameReader reader;
  std::span<char> all(input);
  // The first fragment arrives, the connection goes idle and trims.
  ReadEvent event = reader.feed(all.first(3000));
  ASSERT_EQ(event.kind, Kind::kNeedMore);
  reader.trim();
  event = reader.feed(all.subspan(3000));
  ASSERT_EQ(event.kind, Kind::kMessage);
  EXPECT_EQ(reader.message(), first + "end");
  // A finished message is released.
  reader.trim();
  EXPECT_TRUE(reader.message().empty());
  std::string next = frame(kFin | kText, "next");
  // The frame is 10 bytes long, so this cut falls after two payload bytes. The message then has to
  // be joined from two feeds, which shows the reader can still collect one after trimming.
  event = reader.feed(std::span<char>(next).first(8));
  event = reader.feed(std::span<char>(next).subspan(8));
  ASSERT_EQ(event.kind, Kind::kMessage);
  EXPECT_EQ(reader.message(), "next");
}

// A long payload can be read straight into the message: the same messages
// and events come out as when every byte goes through feed(), whatever the
// pieces the stream gives, with control frames and short frames between.
TEST(FrameReader, LongPayloadsReadStraightIntoTheMessage) {
  const std::string a(5000, 'a');
  const std::string b(3000, 'b');
  const std::string c(70000, 'c');
  const std::string stream = frame(kFin | kText, "short") + frame(kFin | kBinary, a) +
                             frame(kText, b) + frame(kFin | kPing, "p") + frame(kCont, "mid") +
                             frame(kFin | kCont, c) + frame(kFin | kText, "");
  const std::vector<std::string> expected = {"text:short", "binary:" + a, "ping:p",
                                             "text:" + b + "mid" + c, "text:"};
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, size_t{100000}}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::string copy = stream;
    std::vector<std::string> seen;
    size_t pos = 0;
    std::string buffer;  // the small read buffer, refilled when used up
    size_t buffer_pos = 0;
    int direct_reads = 0;
    // `pos` counts what the stream has given and `buffer_pos` what the reader has taken from the
    // buffer; the run ends when both are used up. The step count only bounds a reader that makes
    // no progress.
    for (int steps = 0; steps < 1000000 && (pos < copy.size() || buffer_pos < buffer.size());
         ++steps) {
      ReadEvent event;
      // Room is asked for only when the buffer is used up; otherwise a direct read would put later
      // stream bytes ahead of those still buffered. Each step then makes one call, either
      // feed_payload() or feed().
      if (buffer_pos == buffer.size()) {
        std::span<char> room = reader.payload_room(16);
        if (!room.empty()) {
          // The stream gives at most `piece` bytes, and never more than
          // the room.
          const size_t n = std::min({piece, room.size(), copy.size() - pos});
          // The bytes go in still masked, and feed_payload() is told only how many there are;
          // unmasking them in the message is the reader's part.
          std::memcpy(room.data(), copy.data() + pos, n);
          pos += n;
          ++direct_reads;
          event = reader.feed_payload(n);
          EXPECT_EQ(event.consumed, n);
        } else {
          // The 64-byte cap makes long payloads start in the buffer and go on directly. With the
          // largest piece, the first fill holds the 11-byte short frame, the next frame's 8 bytes
          // of header and key, and 45 payload bytes, leaving 4955 for direct reads.
          const size_t n = std::min({piece, size_t{64}, copy.size() - pos});
          buffer.assign(copy, pos, n);
          pos += n;
          buffer_pos = 0;
        }
      }
      if (buffer_pos < buffer.size()) {
        event = reader.feed(std::span<char>(buffer).subspan(buffer_pos));
        buffer_pos += event.consumed;
      }
      ASSERT_FALSE(is_error(event.kind));
      if (event.kind == Kind::kMessage) {
        seen.push_back((reader.message_type() == MessageType::kText ? "text:" : "binary:") +
                       std::string(reader.message()));
      } else if (event.kind == Kind::kPing) {
        seen.push_back("ping:" + std::string(reader.control_payload()));
      }
    }
    EXPECT_EQ(seen, expected);
    // Without this check the test would also pass if room were never offered and all bytes went
    // through feed().
    EXPECT_GT(direct_reads, 0);
    EXPECT_TRUE(reader.at_message_boundary());
  }
}

// No room is offered for a control frame, a short rest or a frame header.
TEST(FrameReader, NoPayloadRoomOutsideALongDataPayload) {
  struct Case {
    const char* label;
    std::string input;  // fed whole before asking
  };
  // This frame is 8 bytes of header and key and 1000 of payload. Cut to 3 bytes, it stops inside
  // the length; cut by 10, it leaves less than the 16 asked for. The ping still lacks 96 of its
  // 100 bytes, so it is refused for being a control frame, not for its size.
  const std::string long_text = frame(kFin | kText, std::string(1000, 'x'));
  const Case cases[] = {
      {"between frames", ""},
      {"inside a header", long_text.substr(0, 3)},
      {"a ping's payload", frame(kFin | kPing, std::string(100, 'p')).substr(0, 10)},
      {"a short rest", long_text.substr(0, long_text.size() - 10)},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    std::string input = c.input;
    if (!input.empty()) {
      ASSERT_EQ(reader.feed(input).kind, Kind::kNeedMore) << c.label;
    }
    EXPECT_TRUE(reader.payload_room(16).empty()) << c.label;
  }
}

TEST(FrameWriter, HeaderUsesTheShortestLengthForm) {
  struct Case {
    Opcode opcode;
    uint64_t length;
    std::string header;
  };
  // The lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. 70000 is
  // 0x011170, which fills the last three of the eight length bytes. No header has the mask bit,
  // unlike the client frames built above.
  const Case cases[] = {
      {Opcode::kText, 0, bytes({0x81, 0})},
      {Opcode::kText, 125, bytes({0x81, 125})},
      {Opcode::kText, 126, bytes({0x81, 126, 0, 126})},
      {Opcode::kText, 200, bytes({0x81, 126, 0, 200})},
      {Opcode::kText, 65535, bytes({0x81, 126, 0xFF, 0xFF})},
      {Opcode::kText, 65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {Opcode::kText, 70000, bytes({0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70})},
      {Opcode::kPong, 3, bytes({0x8A, 3})},
      {Opcode::kClose, 2, bytes({0x88, 2})},
  };
  for (const Case& c : cases) {
    uint8_t out[kMaxFrameHeader];
    size_t n = write_frame_header(out, c.opcode, c.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.header) << c.length;
  }
}

// The code takes two bytes of the 125 a control frame may carry, so 123 are left for the reason,
// and a reason of 300 is cut there. Only the first n bytes are compared, since the buffer still
// holds what earlier calls wrote.
TEST(FrameWriter, ClosePayloadIsCutTo125Bytes) {
  uint8_t out[125];
  size_t n = write_close_payload(out, 1002, "bad MASK");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), close_payload(1002, "bad MASK"));
  n = write_close_payload(out, 1009, "");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), bytes({0x03, 0xF1}));
  const std::string long_reason(300, 'r');
  n = write_close_payload(out, 4000, long_reason);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n),
            close_payload(4000, long_reason.substr(0, 123)));
}

// The values check the edges of the ranges, such as 2999 against 3000 and 4999 against 5000. 1005
// is refused here although the reader reports it for a close without a code: it stands for a
// missing code and is not valid as one sent.
TEST(CloseCodes, ValidCodes) {
  for (int code : {999, 1004, 1005, 1006, 1014, 1015, 2999, 5000, 0, 65535}) {
    EXPECT_FALSE(is_valid_close_code(code)) << code;
  }
  for (int code : {1000, 1001, 1002, 1003, 1007, 1011, 1012, 1013, 3000, 4999}) {
    EXPECT_TRUE(is_valid_close_code(code)) << code;
  }
}

// A name in brackets appears only for some codes, and being valid does not decide it: 1012 is
// valid but has none, while 1015 is not valid and has one. The colon and reason are left out when
// the reason is empty.
TEST(CloseCodes, FailureTexts) {
  struct Case {
    int code;
    std::string_view reason;
    std::string_view text;
  };
  const Case cases[] = {
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {4000, "", "websocket: close 4000"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1004, "x", "websocket: close 1004: x"},
      {1012, "", "websocket: close 1012"},
      {1013, "", "websocket: close 1013"},
      {1014, "", "websocket: close 1014"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {3000, "later", "websocket: close 3000: later"},
  };
  for (const Case& c : cases) {
    // The text already in the string must stay, as the function appends and does not assign.
    std::string out = "prefix|";
    append_close_failure_text(out, c.code, c.reason);
    EXPECT_EQ(out, "prefix|" + std::string(c.text));
  }
}

}  // namespace
}  // namespace chat_relay::ws
