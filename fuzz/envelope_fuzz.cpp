// Envelope decoder and encoder.
//
// Every text the decoder produces is valid UTF-8. Whatever it decodes, the
// outgoing envelope built from the four values has exactly the length that
// outgoing_envelope_size predicts, is appended after what the buffer held,
// and decodes back to the same four values. Decoding into a record that
// still holds an earlier message gives the same result as a fresh one.
// The encoder also takes any bytes (see check_encoder).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "relay/envelope.hpp"

namespace {

using chat_relay::JsonResponse;

bool same(const JsonResponse& a, const JsonResponse& b) {
  return a.MsgType == b.MsgType && a.Message == b.Message && a.From == b.From && a.To == b.To;
}

// The encoder takes any bytes: the input's four quarters as raw values
// must give an envelope of the predicted size that decodes, and that
// decodes to the same values when they are valid UTF-8.
void check_encoder(std::string_view text) {
  const size_t q = text.size() / 4;
  const std::string_view v[4] = {text.substr(0, q), text.substr(q, q), text.substr(2 * q, q),
                                 text.substr(3 * q)};
  std::string out;
  chat_relay::append_outgoing_envelope(out, v[0], v[1], v[2], v[3]);
  FUZZ_CHECK(out.size() == chat_relay::outgoing_envelope_size(v[0], v[1], v[2], v[3]));
  JsonResponse back;
  FUZZ_CHECK(chat_relay::decode_envelope(out, back));
  const std::string* fields[4] = {&back.MsgType, &back.Message, &back.From, &back.To};
  for (int i = 0; i < 4; ++i) {
    if (fuzz::valid_utf8(v[i])) FUZZ_CHECK(*fields[i] == v[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_encoder(text);

  JsonResponse fresh;
  const bool ok = chat_relay::decode_envelope(text, fresh);

  // A reused record: stale values of every length must not leak through.
  static JsonResponse reused{"stale type", std::string(300, 'm'), "stale from", "stale to"};
  const bool ok_reused = chat_relay::decode_envelope(text, reused);
  FUZZ_CHECK(ok == ok_reused);
  if (!ok) {
    reused = {"stale type", std::string(300, 'm'), "stale from", "stale to"};
    return 0;
  }
  FUZZ_CHECK(same(fresh, reused));

  FUZZ_CHECK(fuzz::valid_utf8(fresh.MsgType));
  FUZZ_CHECK(fuzz::valid_utf8(fresh.Message));
  FUZZ_CHECK(fuzz::valid_utf8(fresh.From));
  FUZZ_CHECK(fuzz::valid_utf8(fresh.To));

  std::string out = "prefix";
  chat_relay::append_outgoing_envelope(out, fresh.MsgType, fresh.Message, fresh.From, fresh.To);
  FUZZ_CHECK(out.compare(0, 6, "prefix") == 0);
  const std::string_view envelope = std::string_view(out).substr(6);
  FUZZ_CHECK(envelope.size() == chat_relay::outgoing_envelope_size(fresh.MsgType, fresh.Message,
                                                                   fresh.From, fresh.To));

  JsonResponse back;
  FUZZ_CHECK(chat_relay::decode_envelope(envelope, back));
  FUZZ_CHECK(same(back, fresh));
  return 0;
}
