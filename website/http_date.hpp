// HTTP-date parsing (all three forms a recipient must accept) and the
// IMF-fixdate form that is the only one ever sent. Pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace chat_relay {

// A formatted date kept on the stack: "Sun, 06 Nov 1994 08:49:37 GMT" is 29
// bytes; the room above that covers years of up to 12 digits and a sign,
// which is what a 64-bit second count can reach.
struct HttpDateText {
  char data[48];
  size_t size = 0;
  std::string_view view() const { return {data, size}; }
};

// `unix_seconds` in UTC as IMF-fixdate.
HttpDateText format_http_date(int64_t unix_seconds);

// Seconds since the Unix epoch of an IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"), RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime
// date ("Sun Nov  6 08:49:37 1994"); nullopt for anything else.
//
// Day and month names are matched without regard to case; the weekday is
// checked for form only, not against the date. A two-digit RFC 850 year of
// 69 or more is 19xx, below that 20xx. Fields out of range (31 Nov, 24:00,
// a leap second) make the text no date.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace chat_relay
