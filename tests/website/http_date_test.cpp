/*
 * Checks the conversion between HTTP date texts and seconds since the epoch in both directions.
 * Fixed tables pin what the parser takes and refuses and what the formatter writes; a long sweep
 * then feeds formatted texts back to the parser, and the last test takes the formatter to the ends
 * of its range. The parser reads three forms and returns an empty optional for anything else,
 * while the formatter writes just one of them into a buffer inside its result, read through
 * view().
 */
#include "website/http_date.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace chat_relay {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t kExample = 784111777;

TEST(HttpDateParse, AcceptsTheThreeFormsAndRejectsNearMisses) {
  struct Case {
    std::string text;
    std::optional<int64_t> seconds;
  };
  // Most refused texts differ from a good one in a single detail, such as a missing zero or a
  // doubled blank. The day is checked against its month and year: 29 Feb passes for 2000 but not
  // for 1900, as a century is a leap year only when divisible by 400.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Sun Nov 06 08:49:37 1994", kExample},
      {"sun, 06 nov 1994 08:49:37 GMT", kExample},  // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", kExample},  // weekday checked for form only
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},           // 70 is 1970
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},   // 00 is 2000
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},  // 69 is 1969
      {"Friday, 01-Jan-68 00:00:00 GMT", 3092601600},    // 68 is 2068
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // Not dates.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sund, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
  }
}

TEST(HttpDateFormat, WritesImfFixdate) {
  struct Case {
    int64_t seconds;
    std::string text;
  };
  // The second before the epoch has to land on the previous day, so the split into days must round
  // down, not toward zero. Years are padded to four digits but may grow: 10000 takes five.
  const Case cases[] = {
      {kExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_http_date(c.seconds).view(), c.text) << c.seconds;
  }
}

// 12622780800 seconds are 146097 days, one full 400-year leap cycle. The odd 3671 seconds in the
// step move the time of day too. The parser does not compare the weekday with the date, so a wrong
// weekday would pass here; only the fixed table above catches it.
TEST(HttpDateFormat, ParsesBackWhatItWrites) {
  // Steps that are not a divisor of a day, over four centuries either side
  // of the epoch, hit every weekday, month length and leap rule.
  for (int64_t s = -12622780800; s < 12622780800; s += 86400 * 37 + 3671) {
    HttpDateText text = format_http_date(s);
    ASSERT_EQ(parse_http_date(text.view()), s) << text.view();
  }
}

TEST(HttpDateFormat, ExtremeSecondCountsFitTheBuffer) {
  for (int64_t s : {INT64_MAX, INT64_MIN + 86400}) {
    HttpDateText text = format_http_date(s);
    // INT64_MAX lies in a year of twelve digits. The size shows that the text stayed within the
    // buffer, the ending that it was not cut off.
    EXPECT_LE(text.size, sizeof text.data);
    EXPECT_TRUE(text.view().ends_with(" GMT"));
  }
}

}  // namespace
}  // namespace chat_relay
