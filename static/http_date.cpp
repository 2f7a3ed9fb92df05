/*
 * Converts between Unix seconds and HTTP date text, using plain integer arithmetic rather than the
 * C library's time zone functions. Formatting splits the seconds into days and time of day, then
 * turns the day number into a calendar date. Parsing tries three layouts in turn, each walking its
 * own Scanner over the text and handing the fields to assemble, which checks ranges and does the
 * reverse conversion. A text that fits no layout, or names an impossible date, gives nullopt.
 */
#include "static/http_date.h"

#include "text/ascii.h"

#include <array>
#include <cstdio>

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last. So
  // 1970-01-01 is day 306 of year 1969, and the result is 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first: -1 must land in era -1, not
  // 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term keeps day 146096, the era's
  // final leap day, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds down for negative values too: second -1 belongs to day -1, leaving 86399 seconds, or
// 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A small cursor over the date text; every step fails softly.
struct Scanner {
  std::string_view s;
  // Once false it stays false and later steps consume nothing, so callers test it once at the end,
  // before using any field.
  bool ok = true;

  void literal(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  // Exactly `width` digits, or 1..width digits when `exact` is false.
  int number(size_t width, bool exact) {
    int v = 0;
    size_t n = 0;
    while (ok && n < width && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0 || (exact && n != width)) ok = false;
    if (ok) s.remove_prefix(n);
    return v;
  }
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok && i < N; ++i) {
      // Matches a prefix only: "Sunday" passes as "Sun", and it is the literal after it that then
      // fails.
      if (s.size() >= names[i].size() && text::equalsIgnoringCase(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void clock(int& h, int& mi, int& sec) {
    h = number(2, true);
    literal(":");
    mi = number(2, true);
    literal(":");
    sec = number(2, true);
  }
};

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects `month` counted from 0, as Scanner::name returns it. A second of 60 is refused.
std::optional<int64_t> assemble(int64_t year, int month, int day, int h, int mi, int sec) {
  static constexpr int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int maxDay = kLen[month] + (month == 1 && isLeap(year) ? 1 : 0);
  if (day < 1 || day > maxDay || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
  return days * 86400 + h * 3600 + mi * 60 + sec;
}

std::optional<int64_t> parseImfFixdate(std::string_view text) {
  Scanner sc{text};
  sc.name(kDays);
  sc.literal(", ");
  int day = sc.number(2, true);
  sc.literal(" ");
  int month = sc.name(kMonths);
  sc.literal(" ");
  int year = sc.number(4, true);
  sc.literal(" ");
  int h = 0, mi = 0, sec = 0;
  sc.clock(h, mi, sec);
  sc.literal(" GMT");
  // Leftover text after "GMT" also fails the parse.
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return assemble(year, month, day, h, mi, sec);
}

std::optional<int64_t> parseRfc850(std::string_view text) {
  Scanner sc{text};
  sc.name(kLongDays);
  sc.literal(", ");
  int day = sc.number(2, true);
  sc.literal("-");
  int month = sc.name(kMonths);
  sc.literal("-");
  int yy = sc.number(2, true);
  sc.literal(" ");
  int h = 0, mi = 0, sec = 0;
  sc.clock(h, mi, sec);
  sc.literal(" GMT");
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  // Two-digit years: 70..99 are the 1900s, the rest the 2000s.
  int year = yy >= 70 ? 1900 + yy : 2000 + yy;
  return assemble(year, month, day, h, mi, sec);
}

std::optional<int64_t> parseAsctime(std::string_view text) {
  Scanner sc{text};
  sc.name(kDays);
  sc.literal(" ");
  int month = sc.name(kMonths);
  sc.literal(" ");
  if (sc.ok && !sc.s.empty() && sc.s.front() == ' ') sc.s.remove_prefix(1);  // "Nov  5"
  // One digit is enough here, since the padding space is already gone.
  int day = sc.number(2, false);
  sc.literal(" ");
  int h = 0, mi = 0, sec = 0;
  sc.clock(h, mi, sec);
  sc.literal(" ");
  int year = sc.number(4, true);
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return assemble(year, month, day, h, mi, sec);
}

}  // namespace

std::string formatHttpDate(int64_t unixSeconds) {
  int64_t days = floorDiv(unixSeconds, 86400);
  int64_t secs = unixSeconds - days * 86400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days, year, month, day);
  // Adding 7 keeps the remainder non-negative before 1970: day -1 gives 3, a Wednesday.
  int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  // "%s" needs terminated strings, which holds because each view in the tables spans a whole
  // literal.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[static_cast<size_t>(weekday)].data(), day,
                kMonths[month - 1].data(), static_cast<long long>(year), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  // Order doesn't affect the result, as what follows the weekday name differs in each layout.
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

}  // namespace http
