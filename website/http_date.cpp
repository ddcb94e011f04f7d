/*
 * Converts between Unix seconds and HTTP date text, both ways, with its own calendar arithmetic,
 * so neither time zone nor locale plays a part. Formatting splits the count into a day and a
 * second of the day and turns the day into a civil date. Parsing tries three layouts in turn, each
 * with a fresh Scanner but one shared Fields, and checks the ranges only after a layout fits.
 */
#include "website/http_date.hpp"

#include <array>

#include "server/chars.hpp"

namespace chat_relay {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int64_t kSecondsPerDay = 86400;

// Day number (0 = 1970-01-01) of a proleptic Gregorian date; works for any
// year a 64-bit count can hold because it counts in 400-year eras.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Years run from March here, which puts the leap day at the end, so January and February belong
  // to the year before. 1970-01-01 becomes day 306 of year 1969, and the result is 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: year -1 gives era -1 and year_of_era 399, where plain
  // division would give era 0 and a negative remainder.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // The 153 / 5 term yields the days before a month, counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the right year. The last term matters
  // only on the era's final day: 146096 - 100 + 4 - 1 is 145999, year 399; without it the year
  // would be 400.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula of days_from_civil: day 30 gives 152 / 153 = 0, March 31, and day 31
  // gives 157 / 153 = 1, April 1.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` has to be 1 to 12, as it indexes the table; parse_http_date calls this only after
// month_name has matched.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// A cursor over the date text; every step fails the whole parse on mismatch.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool literal(std::string_view s) {
    // pos_ never passes the end of the text, so substr cannot throw; a remainder shorter than `s`
    // just compares unequal.
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // Index of the name in `names` that the text continues with, or -1.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      std::string_view want = names[i];
      if (text_.size() - pos_ < want.size()) continue;
      bool same = true;
      for (size_t k = 0; k < want.size() && same; ++k) {
        same = chars::ascii_lower(text_[pos_ + k]) == chars::ascii_lower(want[k]);
      }
      // A longer alphabetic run ("Mond") is not the name.
      size_t end = pos_ + want.size();
      if (same && (end == text_.size() || !chars::is_alpha(text_[end]))) {
        pos_ = end;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Exactly `count` decimal digits.
  bool digits(size_t count, int& value) {
    if (text_.size() - pos_ < count) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (!chars::is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    value = v;
    pos_ += count;
    return true;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct Fields {
  int64_t year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "HH:MM:SS"
bool time_of_day(Scanner& s, Fields& f) {
  return s.digits(2, f.hour) && s.literal(":") && s.digits(2, f.minute) && s.literal(":") &&
         s.digits(2, f.second);
}

bool month_name(Scanner& s, Fields& f) {
  int m = s.name(kMonths);
  f.month = m + 1;
  return m >= 0;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view text, Fields& f) {
  Scanner s(text);
  int year = 0;
  if (s.name(kShortDays) < 0 || !s.literal(", ") || !s.digits(2, f.day) || !s.literal(" ") ||
      !month_name(s, f) || !s.literal(" ") || !s.digits(4, year) || !s.literal(" ") ||
      !time_of_day(s, f) || !s.literal(" GMT")) {
    return false;
  }
  f.year = year;
  return s.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850_date(std::string_view text, Fields& f) {
  Scanner s(text);
  int year = 0;
  if (s.name(kLongDays) < 0 || !s.literal(", ") || !s.digits(2, f.day) || !s.literal("-") ||
      !month_name(s, f) || !s.literal("-") || !s.digits(2, year) || !s.literal(" ") ||
      !time_of_day(s, f) || !s.literal(" GMT")) {
    return false;
  }
  f.year = year >= 69 ? 1900 + year : 2000 + year;
  return s.done();
}

// "Sun Nov  6 08:49:37 1994" (the day is two digits or a space and a digit)
bool asctime_date(std::string_view text, Fields& f) {
  Scanner s(text);
  int year = 0;
  if (s.name(kShortDays) < 0 || !s.literal(" ") || !month_name(s, f) || !s.literal(" ")) {
    return false;
  }
  // The space after the month is already consumed, so a second one is the padding of a one-digit
  // day, and exactly one digit may follow it.
  if (s.peek(' ')) {
    if (!s.literal(" ") || !s.digits(1, f.day)) return false;
  } else if (!s.digits(2, f.day)) {
    return false;
  }
  if (!s.literal(" ") || !time_of_day(s, f) || !s.literal(" ") || !s.digits(4, year)) return false;
  f.year = year;
  return s.done();
}

void put2(char*& p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

}  // namespace

HttpDateText format_http_date(int64_t unix_seconds) {
  // Floor division, so instants before the epoch land on the right day.
  int64_t days = unix_seconds / kSecondsPerDay;
  int64_t rest = unix_seconds % kSecondsPerDay;
  // Example: -1 divides to day 0, rest -1, and becomes day -1, rest 86399: Wed, 31 Dec 1969
  // 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const Civil date = civil_from_days(days);
  const auto weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);  // 1970-01-01: Thursday
  const auto secs = static_cast<unsigned>(rest);

  HttpDateText out;
  char* p = out.data;
  for (char c : kShortDays[weekday]) *p++ = c;
  *p++ = ',';
  *p++ = ' ';
  put2(p, date.day);
  *p++ = ' ';
  for (char c : kMonths[date.month - 1]) *p++ = c;
  *p++ = ' ';
  // At least four year digits, more when the year needs them.
  int64_t year = date.year;
  if (year < 0) *p++ = '-';
  uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  char digits[24];
  int count = 0;
  // Digits come out lowest first and are copied backwards below; running at least once gives year
  // 0 a digit, which the padding turns into "0000".
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int pad = count; pad < 4; ++pad) *p++ = '0';
  while (count > 0) *p++ = digits[--count];
  *p++ = ' ';
  put2(p, secs / 3600);
  *p++ = ':';
  put2(p, secs / 60 % 60);
  *p++ = ':';
  put2(p, secs % 60);
  for (char c : std::string_view(" GMT")) *p++ = c;
  out.size = static_cast<size_t>(p - out.data);
  return out;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  Fields f;
  // A failed layout may leave values in `f`, but one that succeeds sets all six fields, so nothing
  // stale gets through.
  if (!imf_fixdate(text, f) && !rfc850_date(text, f) && !asctime_date(text, f)) {
    return std::nullopt;
  }
  // The year is already complete here, so 29 February passes for a two-digit 00, read as 2000, and
  // fails for 1900.
  if (f.day < 1 || static_cast<unsigned>(f.day) > days_in_month(f.year, f.month) || f.hour > 23 ||
      f.minute > 59 || f.second > 59) {
    return std::nullopt;
  }
  const int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // For 06 Nov 1994 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
  return days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
}

}  // namespace chat_relay
