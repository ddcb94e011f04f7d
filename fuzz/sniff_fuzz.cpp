// Content sniffing of file replies.
// - Only the first kSniffLength bytes decide the type.
// - The type is a usable header value (no control byte, no line break).
// - Data that holds a byte the sniffing rules count as binary is never
//   called UTF-8 text, unless a UTF-8 byte-order mark says it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "website/sniff.hpp"

namespace {

bool is_binary_byte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string_view type = chat_relay::sniff_content_type(content);
  FUZZ_CHECK(!type.empty());
  for (char c : type) FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20 && c != 0x7F);

  const std::string_view window = content.substr(0, chat_relay::kSniffLength);
  // A copy of exactly the window, so a look past it shows up.
  const std::string copy(window);
  FUZZ_CHECK(chat_relay::sniff_content_type(copy) == type);

  bool binary = false;
  for (char c : window) binary = binary || is_binary_byte(static_cast<uint8_t>(c));
  if (binary && window.substr(0, 3) != "\xEF\xBB\xBF") {
    FUZZ_CHECK(type != "text/plain; charset=utf-8");
  }
  return 0;
}
