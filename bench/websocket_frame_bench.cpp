// The frame reader over a stream of chat-sized client frames, fed the way the
// connection feeds it: 1024-byte socket reads, each piece fed until used up.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "websocket/frame.hpp"

namespace {

using chat_relay::ws::FrameReader;
using chat_relay::ws::ReadEvent;

// Masked text frames with a ~100-byte JSON envelope each.
std::string make_stream(size_t frames) {
  const std::string payload =
      R"({"msg_type":"chat","message":"hello there, how is it going today?","to":"bob","from":""})";
  std::string stream;
  for (size_t i = 0; i < frames; ++i) {
    // The key varies with the frame number: frame 300 gets 0x2C, 0x5A, 0xC3, 0x01.
    const uint8_t key[4] = {static_cast<uint8_t>(i), 0x5A, 0xC3, static_cast<uint8_t>(i >> 8)};
    stream.push_back(static_cast<char>(0x81));
    // The one-byte length form holds only while the payload stays below 126 bytes; a longer text
    // would need the extended form.
    stream.push_back(static_cast<char>(0x80 | payload.size()));
    stream.append(reinterpret_cast<const char*>(key), 4);
    for (size_t k = 0; k < payload.size(); ++k) {
      stream.push_back(static_cast<char>(payload[k] ^ key[k % 4]));
    }
  }
  return stream;
}

void BM_FrameReaderChatStream(benchmark::State& state) {
  // Built before the timed loop, so encoding is not measured.
  const std::string stream = make_stream(10000);
  constexpr size_t kReadSize = 1024;
  char read_buffer[kReadSize];
  size_t messages = 0;
  size_t message_bytes = 0;
  for (auto _ : state) {
    // A new reader for each pass, so no state carries over from the last one.
    FrameReader reader;
    for (size_t offset = 0; offset < stream.size(); offset += kReadSize) {
      const size_t n = std::min(kReadSize, stream.size() - offset);
      // feed takes a writable span, so it gets a copy and the stream stays intact for the next
      // pass.
      std::memcpy(read_buffer, stream.data() + offset, n);  // the socket read
      std::span<char> rest(read_buffer, n);
      // One read can hold several frames and end inside another, so feeding goes on until the
      // piece is used up; each event's consumed count moves it forward.
      while (!rest.empty()) {
        ReadEvent event = reader.feed(rest);
        rest = rest.subspan(event.consumed);
        if (event.kind == ReadEvent::Kind::kMessage) {
          ++messages;
          message_bytes += reader.message().size();
          benchmark::DoNotOptimize(reader.message().data());
        } else if (event.kind != ReadEvent::Kind::kNeedMore) {
          state.SkipWithError("unexpected event");
          return;
        }
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  // Keeps the sum, and the work behind it, from being optimised away.
  benchmark::DoNotOptimize(message_bytes);
}
BENCHMARK(BM_FrameReaderChatStream);

}  // namespace
