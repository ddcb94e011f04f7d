// Chunked request bodies: ChunkedBodyReader fed a stream whole and in
// pieces of varied sizes (byte 0 seeds the split points) must come to the
// same end: done after the same number of bytes, an error, or waiting for
// more. The caller keeps whatever a call did not consume and offers it
// again with the next piece, as the server does with its read buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/http_parser.hpp"

namespace {

using Reader = chat_relay::http::ChunkedBodyReader;
using Status = Reader::Status;

struct Outcome {
  Status status = Status::kNeedMore;
  size_t consumed = 0;  // of the whole stream, when done
};

// Feeds `stream` in pieces whose sizes come from `next_size`.
template <typename NextSize>
Outcome read_body(std::string_view stream, NextSize next_size) {
  Reader reader;
  std::string pending;  // bytes offered but not consumed yet
  size_t offset = 0;
  size_t consumed = 0;
  while (offset < stream.size()) {
    const size_t n = std::min(next_size(), stream.size() - offset);
    pending.append(stream.substr(offset, n));
    offset += n;
    // A copy of its own, so a read past the offered bytes shows up.
    std::vector<char> piece(pending.begin(), pending.end());
    const Reader::Result r = reader.feed(std::string_view(piece.data(), piece.size()));
    FUZZ_CHECK(r.consumed <= piece.size());
    consumed += r.consumed;
    if (r.status == Status::kDone) {
      // The body ends with the line feed of its last line.
      FUZZ_CHECK(r.consumed > 0 && piece[r.consumed - 1] == '\n');
      return {Status::kDone, consumed};
    }
    if (r.status == Status::kError) return {Status::kError, 0};
    pending.erase(0, r.consumed);
  }
  return {Status::kNeedMore, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::SplitRng rng{data[0]};

  const Outcome whole = read_body(stream, [&] { return stream.size(); });
  const Outcome bytewise = read_body(stream, [] { return size_t{1}; });
  const Outcome pieces =
      read_body(stream, [&] { return 1 + rng.next() % (size_t{1} << (rng.next() % 8)); });
  FUZZ_CHECK(whole.status == bytewise.status && whole.consumed == bytewise.consumed);
  FUZZ_CHECK(whole.status == pieces.status && whole.consumed == pieces.consumed);
  return 0;
}
