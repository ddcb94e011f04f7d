#include "relay/envelope.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <string_view>

#include "server/console.hpp"

namespace chat_relay {
namespace {

using namespace std::string_literals;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

// {"msg_type":..,"message":..,"from":..,"to":..} with raw JSON string contents.
std::string envelope_text(std::string_view t, std::string_view m, std::string_view f,
                          std::string_view r) {
  return "{\"msg_type\":\""s.append(t) + "\",\"message\":\"" + std::string(m) + "\",\"from\":\"" +
         std::string(f) + "\",\"to\":\"" + std::string(r) + "\"}";
}

// A message with only a "message" member whose string contents are `raw`.
std::string message_only(std::string_view raw) {
  return "{\"message\":\""s.append(raw) + "\"}";
}

struct DecodeCase {
  std::string text;
  bool ok;
  std::string msg_type = {}, message = {}, from = {}, to = {};
};

void expect_decodes(const DecodeCase& c) {
  JsonResponse out{"stale", "stale", "stale", "stale"};
  const bool ok = decode_envelope(c.text, out);
  ASSERT_EQ(ok, c.ok) << "text: [" << c.text << "]";
  if (!ok) return;
  EXPECT_EQ(out.MsgType, c.msg_type) << "text: [" << c.text << "]";
  EXPECT_EQ(out.Message, c.message) << "text: [" << c.text << "]";
  EXPECT_EQ(out.From, c.from) << "text: [" << c.text << "]";
  EXPECT_EQ(out.To, c.to) << "text: [" << c.text << "]";
}

std::string build(std::string_view t, std::string_view m, std::string_view f, std::string_view r) {
  std::string out;
  append_outgoing_envelope(out, t, m, f, r);
  EXPECT_EQ(out.size(), outgoing_envelope_size(t, m, f, r));
  return out;
}

TEST(EnvelopeDecode, MembersAndValueRules) {
  const DecodeCase cases[] = {
      {envelope_text("chat", "hi", "alice", "bob"), true, "chat", "hi", "alice", "bob"},
      {R"({"to":"d","from":"c","message":"b","msg_type":"a"})", true, "a", "b", "c", "d"},
      {R"({"to":"bob"})", true, "", "", "", "bob"},
      {"{}", true, "", "", "", ""},
      {" {\n\t\"to\" :\r \"b\" , \"from\":\"a\" } \t\r\n", true, "", "", "a", "b"},
      // The top-level null is an empty envelope, not a failure.
      {"null", true, "", "", "", ""},
      {" \r\n\tnull \n", true, "", "", "", ""},
      // Later strings replace earlier ones; null leaves the field alone.
      {R"({"to":"a","to":"b"})", true, "", "", "", "b"},
      {R"({"to":"a","to":null})", true, "", "", "", "a"},
      {R"({"to":null})", true, "", "", "", ""},
      {R"({"to":"a","TO":"b","To":"c"})", true, "", "", "", "c"},
      // Unselected keys are ignored whatever they hold, but still checked.
      {R"({"x":{"a":[1,{"b":null},[]],"c":true},"to":"bob","y":[],"z":"q\n"})", true, "", "", "",
       "bob"},
      {R"({"n":[0,-0,1.5,-12.5e+3,1E-2,0e0,10,true,false,null,"s",{}]})", true, "", "", "", ""},
      // Selected key, value of the wrong kind: the whole message fails.
      {R"({"msg_type":"a","message":"b","from":"c","to":5})", false},
      {R"({"to":true,"from":"c"})", false},
      {R"({"to":false})", false},
      {R"({"msg_type":"a","to":[]})", false},
      {R"({"to":{},"message":"b"})", false},
      {R"({"From":-1})", false},
      // Top-level values other than an object or null fail.
      {"true", false},
      {"false", false},
      {"5", false},
      {R"("to")", false},
      {"[]", false},
      {R"([{"to":"b"}])", false},
  };
  for (const DecodeCase& c : cases) expect_decodes(c);
}

TEST(EnvelopeDecode, KeySelection) {
  const DecodeCase cases[] = {
      {R"({"TO":"r"})", true, "", "", "", "r"},
      {R"({"tO":"r"})", true, "", "", "", "r"},
      {R"({"MSG_TYPE":"t"})", true, "t", "", "", ""},
      {R"({"Message":"m"})", true, "", "m", "", ""},
      {R"({"FROM":"f"})", true, "", "", "f", ""},
      // U+017F long s folds to s, raw or escaped, in either hex case.
      {"{\"me\xC5\xBF\xC5\xBF"
       "age\":\"m\"}",
       true, "", "m", "", ""},
      {"{\"MSG_TYPE\":\"x\",\"m\xC5\xBFg_type\":\"t\"}", true, "t", "", "", ""},
      {R"({"me\u017f\u017Fage":"m"})", true, "", "m", "", ""},
      // Escapes are decoded before the comparison.
      {R"({"t\u006f":"r"})", true, "", "", "", "r"},
      {R"({"\u0054\u004F":"r"})", true, "", "", "", "r"},
      // Nothing else selects a field: these are all ignored, so their
      // wrong-kind values do not fail the message.
      {R"({"to_":5,"to ":5," to":5,"toto":5,"t":5,"":5,"msg_typ":5,"messages":5,)"
       R"("msg_type_":5,"MSG_TYPES":5})",
       true, "", "", "", ""},
      // Long s stands for s only; the Kelvin sign folds to k, which no key
      // holds. An invalid byte or a lone surrogate never matches.
      {"{\"\xC5\xBFo\":5,\"\xE2\x84\xAAo\":5,\"t\xC3\xB6\":5,\"t\xEF\":5,\"t\\ud800\":5}", true, "",
       "", "", ""},
      {R"({"to\u0000":5,"t\/o":5})", true, "", "", "", ""},
  };
  for (const DecodeCase& c : cases) expect_decodes(c);
}

TEST(EnvelopeDecode, SyntaxFailures) {
  const std::string texts[] = {
      "",
      " \n\r\t ",
      "{}{}",
      "{} {}",
      "{}x",
      "{},",
      "{}}",
      "{}\0"s,
      "\xEF\xBB\xBF{}",
      "\f{}",
      "\v{}",
      "{}\xC2\xA0",
      "Null",
      "nul",
      "nullx",
      "{",
      R"({"to":"b")",
      R"({"to":"b)",
      R"({"to")",
      R"({"to":})",
      R"({"to" "b"})",
      R"({"to":"b",})",
      R"({,"to":"b"})",
      R"({"to":"b""from":"a"})",
      R"({to:"b"})",
      R"({'to':'b'})",
      R"({"to":'b'})",
      R"({/*c*/"to":"b"})",
      R"({"to":"b"}//c)",
      // Strings: raw control bytes, unknown escapes, short u-escapes.
      "{\"to\":\"a\nb\"}",
      "{\"to\":\"a\tb\"}",
      "{\"x\":\"a\x01\"}",
      "{\"t\to\":\"b\"}",
      "{\"to\":\"a\0b\"}"s,
      R"({"to":"\'"})",
      R"({"to":"\x41"})",
      R"({"x":"\a"})",
      R"({"to":"\u12"})",
      R"({"to":"\u12G4"})",
      R"({"to":"\U0041"})",
      R"({"to":"\ud83d\u12"})",
      R"({"to":"\)",
      // Numbers and literals, under keys that select no field.
      R"({"x":01})",
      R"({"x":+1})",
      R"({"x":1.})",
      R"({"x":.5})",
      R"({"x":1e})",
      R"({"x":1e+})",
      R"({"x":-})",
      R"({"x":--1})",
      R"({"x":0x10})",
      R"({"x":NaN})",
      R"({"x":Infinity})",
      R"({"x":-Infinity})",
      R"({"x":True})",
      R"({"x":NULL})",
      R"({"x":nul})",
      R"({"x":1 2})",
      // Containers under keys that select no field.
      R"({"x":[1,]})",
      R"({"x":[,1]})",
      R"({"x":[1 2]})",
      R"({"x":{"a":1,}})",
      R"({"x":{"a"}})",
      R"({"x":{1:2}})",
      R"({"x":[}]})",
      R"({"x":{]})",
      R"({"x":[[]})",
      R"({"x":[)",
      R"({"x":{"a":[1,{"b":"\q"}]}})",
  };
  for (const std::string& text : texts) {
    JsonResponse out;
    EXPECT_FALSE(decode_envelope(text, out)) << "text: [" << text << "]";
  }
}

TEST(EnvelopeDecode, StringContents) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(caf\u00e9 caf\u00E9)", "caf\xC3\xA9 caf\xC3\xA9"},
      {R"(\u20AC\u0041\u007f)",
       "\xE2\x82\xAC"
       "A\x7F"},
      {R"(\u0000)", "\0"s},
      {R"(a\u0000b)", "a\0b"s},
      {R"(\u005f)", "_"},
      // Surrogate pairs give one 4-byte character.
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      // Any other surrogate escape is U+FFFD and what follows stands alone.
      {R"(\ud83d)", fffd(1)},
      {R"(\ud83dx)", fffd(1) + "x"},
      {R"(\ude00)", fffd(1)},
      {R"(\ude00\ud83d)", fffd(2)},
      {R"(\ud83d\u0041)", fffd(1) + "A"},
      {R"(\ud83d\n)", fffd(1) + "\n"},
      {R"(\ud83d\ud83d\ude00)", fffd(1) + "\xF0\x9F\x98\x80"},
      // Raw bytes: valid UTF-8 is copied, bytes 0x7F and above accepted.
      {"\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF",
       "\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF"},
      {"/<&'", "/<&'"},
      // One U+FFFD per byte where no valid sequence starts.
      {"\xFF", fffd(1)},
      {"a\xFF"
       "b",
       "a" + fffd(1) + "b"},
      {"\x80", fffd(1)},
      {"\xBF\x80", fffd(2)},
      {"\xE2\x82"
       "a",
       fffd(2) + "a"},            // truncated 3-byte sequence
      {"\xE2\x82", fffd(2)},      // truncated at the closing quote
      {"\xF0\x9F\x98", fffd(3)},  // truncated 4-byte sequence
      {"\xC3", fffd(1)},          // truncated 2-byte sequence
      {"\xC0\x80", fffd(2)},      // overlong NUL
      {"\xC1\xBF", fffd(2)},      // overlong 2-byte
      {"\xE0\x80\x80", fffd(3)},  // overlong 3-byte
      {"\xE0\x9F\xBF", fffd(3)},
      {"\xF0\x8F\xBF\xBF", fffd(4)},     // overlong 4-byte
      {"\xED\xA0\x80", fffd(3)},         // encoded surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, just below
      {"\xF4\x90\x80\x80", fffd(4)},     // above U+10FFFF
      {"\xF5\x80\x80\x80", fffd(4)},
      {"\xC3\xA9\xA9", "\xC3\xA9" + fffd(1)},  // valid then stray continuation
  };
  for (const auto& [raw, decoded] : cases) {
    expect_decodes({message_only(raw), true, "", decoded, "", ""});
  }
  // The stop byte at every offset of runs of every length up to three
  // 16-byte blocks: runs are scanned in blocks, words, and a last
  // overlapping load.
  for (int lead = 0; lead < 34; ++lead) {
    for (int trail = 0; trail < 18; ++trail) {
      const std::string a(lead, 'a'), b(trail, 'b');
      expect_decodes({message_only(a + "\\\"" + b), true, "", a + "\"" + b, "", ""});
      expect_decodes({message_only(a + "\xC3\xA9" + b), true, "", a + "\xC3\xA9" + b, "", ""});
      expect_decodes({message_only(a + "\xFF" + b), true, "", a + fffd(1) + b, "", ""});
      expect_decodes({message_only(a + "\x1F" + b), false});
      expect_decodes({"{\"x\":\"" + a + "\x1F" + b + "\"}", false});
      expect_decodes({"{\"message\":\"" + a + "\"}x" + b, false});
      EXPECT_EQ(build("", a + "\n" + b, "", ""), "{\"msg_type\":\"\",\"message\":\"" + a + "\\n" +
                                                     b + "\",\"from\":\"\",\"to\":\"\"}");
    }
  }
}

std::string nested(int levels, char open, char close) {
  // The top-level object is the first level; the rest stand under "x".
  const std::string inner_open = open == '{' ? "{\"a\":" : "[";
  std::string text = "{\"x\":";
  for (int i = 1; i < levels - 1; ++i) text += inner_open;
  text += open == '{' ? "{}" : "[]";
  for (int i = 1; i < levels - 1; ++i) text += close;
  return text + ",\"to\":\"bob\"}";
}

TEST(EnvelopeDecode, NestingLimitIsTenThousandLevels) {
  JsonResponse out;
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    EXPECT_TRUE(decode_envelope(nested(10000, open, close), out)) << open;
    EXPECT_EQ(out.To, "bob");
    EXPECT_FALSE(decode_envelope(nested(10001, open, close), out)) << open;
  }
  // Mixed containers, and a text far deeper than any stack would survive
  // if nesting were followed by recursion.
  std::string mixed = "{\"x\":";
  for (int i = 0; i < 4999; ++i) mixed += "[{\"k\":";
  mixed += "[]";
  for (int i = 0; i < 4999; ++i) mixed += "}]";
  EXPECT_TRUE(decode_envelope(mixed + "}", out));
  EXPECT_FALSE(decode_envelope("{\"x\":" + std::string(1'000'000, '[') + "}", out));
}

TEST(EnvelopeDecode, ReusedRecordStartsEmpty) {
  JsonResponse out;
  ASSERT_TRUE(decode_envelope(envelope_text("chat", "a long message body", "alice", "bob"), out));
  ASSERT_TRUE(decode_envelope(R"({"to":"carol"})", out));
  EXPECT_EQ(out.MsgType, "");
  EXPECT_EQ(out.Message, "");
  EXPECT_EQ(out.From, "");
  EXPECT_EQ(out.To, "carol");
}

// Runs `fn` with console lines captured and returns what it wrote.
template <class Fn>
std::string console_output(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int previous = console::set_out_fd(fds[1]);
  fn();
  console::set_out_fd(previous);
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return text;
}

TEST(EnvelopeResponseMaker, FailureWritesLineAndMarker) {
  for (const std::string_view text : {"", "{\"to\":5}", "{}x", "[]"}) {
    JsonResponse out{"a", "b", "c", "d"};
    EXPECT_EQ(console_output([&] { Json_response_maker(text, out); }),
              "JSON FAILED TO EXTRACT (wrong json format)\n")
        << text;
    EXPECT_EQ(out.MsgType, "_");
    EXPECT_EQ(out.Message, "_");
    EXPECT_EQ(out.From, "_");
    EXPECT_EQ(out.To, "_");
  }
}

TEST(EnvelopeResponseMaker, SuccessIsSilent) {
  JsonResponse out;
  EXPECT_EQ(console_output(
                [&] { Json_response_maker(envelope_text("chat", "hi", "mallory", "bob"), out); }),
            "");
  EXPECT_EQ(out.MsgType, "chat");
  EXPECT_EQ(out.Message, "hi");
  EXPECT_EQ(out.From, "mallory");
  EXPECT_EQ(out.To, "bob");
  // A real recipient "_" decodes silently; the caller treats it like a failure.
  EXPECT_EQ(console_output([&] { Json_response_maker(R"({"to":"\u005f"})", out); }), "");
  EXPECT_EQ(out.To, "_");
  EXPECT_EQ(out.Message, "");
}

TEST(EnvelopeEncode, FormatAndEscapes) {
  EXPECT_EQ(build("chat", "hi", "alice", "bob"),
            R"({"msg_type":"chat","message":"hi","from":"alice","to":"bob"})");
  EXPECT_EQ(build("", "", "", ""), R"({"msg_type":"","message":"","from":"","to":""})");
  EXPECT_EQ(build("a\"b", "q\"\\\n", "\x7F/<&", "caf\xC3\xA9\xFF"),
            "{\"msg_type\":\"a\\\"b\",\"message\":\"q\\\"\\\\\\n\",\"from\":\"\x7F/<&\","
            "\"to\":\"caf\xC3\xA9\xFF\"}");

  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  EXPECT_EQ(build(controls, "", "", ""),
            "{\"msg_type\":\""
            R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b)"
            R"(\u001c\u001d\u001e\u001f)"
            "\",\"message\":\"\",\"from\":\"\",\"to\":\"\"}");

  // Appends after what the buffer already holds (a frame header, say).
  std::string out = "HDR";
  append_outgoing_envelope(out, "t", "m", "f", "r");
  EXPECT_EQ(out, R"(HDR{"msg_type":"t","message":"m","from":"f","to":"r"})");
}

// Random valid UTF-8 made of the pieces that matter to both directions:
// escaped bytes, plain ASCII, multi-byte characters, a zero byte.
std::string random_utf8(std::mt19937& rng) {
  static const std::string_view kPieces[] = {
      "a",
      "Z",
      " ",
      "\"",
      "\\",
      "/",
      "\n",
      "\t",
      "\x01",
      "\x1F",
      "\x7F",
      std::string_view("\0", 1),
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xEF\xBF\xBD",
      "hello world, 0123456789",
  };
  std::uniform_int_distribution<size_t> count(0, 40);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (size_t n = count(rng); n > 0; --n) s += kPieces[pick(rng)];
  return s;
}

TEST(EnvelopeEncode, DecodeGivesBackWhatWasBuilt) {
  std::mt19937 rng(20240607);
  JsonResponse out;
  for (int i = 0; i < 500; ++i) {
    const std::string t = random_utf8(rng), m = random_utf8(rng), f = random_utf8(rng),
                      r = random_utf8(rng);
    const std::string text = build(t, m, f, r);
    ASSERT_TRUE(decode_envelope(text, out)) << text;
    EXPECT_EQ(out.MsgType, t);
    EXPECT_EQ(out.Message, m);
    EXPECT_EQ(out.From, f);
    EXPECT_EQ(out.To, r);
  }
}

}  // namespace
}  // namespace chat_relay
