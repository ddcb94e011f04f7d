#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "relay/envelope.hpp"

namespace {

// A typical chat envelope as a browser client sends it (~100 bytes).
constexpr std::string_view kTypical =
    R"({"msg_type":"chat","message":"hey bob, are we still on for lunch at noon?",)"
    R"("from":"alice","to":"bob"})";

// The same size with escapes, non-ASCII text and an ignored member.
constexpr std::string_view kMixed =
    R"({"msg_type":"chat","message":"caf\u00e9 \"ok\"\n\u00e0 demain \ud83d\ude00 ",)"
    "\"from\":\"alice\",\"ts\":[1718000000,true],\"to\":\"b\xC3\xB6"
    "b\"}";

void decode(benchmark::State& state, std::string_view text) {
  chat_relay::JsonResponse out;
  for (auto _ : state) {
    bool ok = chat_relay::decode_envelope(text, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.Message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EnvelopeDecodeTypical(benchmark::State& state) {
  decode(state, kTypical);
}
BENCHMARK(BM_EnvelopeDecodeTypical);

void BM_EnvelopeDecodeMixed(benchmark::State& state) {
  decode(state, kMixed);
}
BENCHMARK(BM_EnvelopeDecodeMixed);

// Building the forwarded envelope into a reused buffer, sized first as a
// frame writer would.
void BM_EnvelopeBuild(benchmark::State& state) {
  chat_relay::JsonResponse in;
  chat_relay::decode_envelope(kTypical, in);
  std::string out;
  size_t size = 0;
  for (auto _ : state) {
    out.clear();
    size = chat_relay::outgoing_envelope_size(in.MsgType, in.Message, "alice", in.To);
    out.reserve(size);
    chat_relay::append_outgoing_envelope(out, in.MsgType, in.Message, "alice", in.To);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EnvelopeBuild);

}  // namespace
