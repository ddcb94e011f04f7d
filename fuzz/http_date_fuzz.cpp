// HTTP dates. The input is a date text to parse; its first 8 bytes are
// also a second count to format.
// - Every date parsed formats to an IMF-fixdate that parses back to the
//   same second.
// - Formatting any second count stays inside its buffer; with a four-digit
//   year it gives the 29-byte IMF-fixdate form, which parses back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "website/http_date.hpp"

namespace {

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate_form(std::string_view t) {
  return t.size() == 29 && t[3] == ',' && t[4] == ' ' && digits(t.substr(5, 2)) && t[7] == ' ' &&
         t[11] == ' ' && digits(t.substr(12, 4)) && t[16] == ' ' && digits(t.substr(17, 2)) &&
         t[19] == ':' && digits(t.substr(20, 2)) && t[22] == ':' && digits(t.substr(23, 2)) &&
         t.substr(25) == " GMT";
}

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the four-digit years.
constexpr int64_t kFirstFourDigit = -62135596800;
constexpr int64_t kLastFourDigit = 253402300799;

void check_round_trip(int64_t seconds) {
  const chat_relay::HttpDateText text = chat_relay::format_http_date(seconds);
  FUZZ_CHECK(text.size <= sizeof text.data);
  if (seconds < kFirstFourDigit || seconds > kLastFourDigit) return;
  FUZZ_CHECK(imf_fixdate_form(text.view()));
  const std::optional<int64_t> back = chat_relay::parse_http_date(text.view());
  FUZZ_CHECK(back.has_value() && *back == seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<int64_t> parsed = chat_relay::parse_http_date(text)) {
    check_round_trip(*parsed);
  }
  if (size >= 8) {
    int64_t seconds;
    std::memcpy(&seconds, data, 8);
    check_round_trip(seconds);
    // Also near the present, where real dates are.
    check_round_trip(seconds % (int64_t{200} * 365 * 86400));
  }
  return 0;
}
