#include "sql/time_text.h"

#include <array>

namespace sql {
namespace {

// A small cursor over the text; every reader consumes on success only.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool atEnd() const { return pos == s.size(); }
  bool isDigit(size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  bool literal(char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  }
  // Exactly n digits.
  bool digits(size_t n, int* out) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!isDigit(pos + i)) return false;
      v = v * 10 + (s[pos + i] - '0');
    }
    pos += n;
    *out = v;
    return true;
  }
  // One or two digits (the hour of a time).
  bool oneOrTwoDigits(int* out) {
    if (!isDigit(pos)) return false;
    return digits(isDigit(pos + 1) ? 2 : 1, out);
  }
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[static_cast<size_t>(month - 1)];
}

bool readDate(Reader& r, TimePoint& t) {
  if (!r.digits(4, &t.year) || !r.literal('-') || !r.digits(2, &t.month) ||
      !r.literal('-') || !r.digits(2, &t.day))
    return false;
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= daysIn(t.year, t.month);
}

bool readHourMinute(Reader& r, TimePoint& t) {
  return r.oneOrTwoDigits(&t.hour) && t.hour < 24 && r.literal(':') &&
         r.digits(2, &t.minute) && t.minute < 60;
}

bool readSeconds(Reader& r, TimePoint& t) {
  return r.literal(':') && r.digits(2, &t.second) && t.second < 60;
}

// "." or "," and one or more digits; digits past the ninth are dropped.
bool readFraction(Reader& r, TimePoint& t) {
  if (r.pos >= r.s.size() || (r.s[r.pos] != '.' && r.s[r.pos] != ',') || !r.isDigit(r.pos + 1))
    return false;
  ++r.pos;
  int kept = 0;
  int ns = 0;
  while (r.isDigit(r.pos)) {
    if (kept < 9) {
      ns = ns * 10 + (r.s[r.pos] - '0');
      ++kept;
    }
    ++r.pos;
  }
  for (; kept < 9; ++kept) ns *= 10;
  t.nanosecond = ns;
  return true;
}

// "+hh:mm" or "-hh:mm", in the ranges of RFC 3339's time-numoffset.
bool readOffset(Reader& r, TimePoint& t) {
  int sign = r.literal('+') ? 1 : r.literal('-') ? -1 : 0;
  int h = 0, m = 0;
  if (sign == 0 || !r.digits(2, &h) || !r.literal(':') || !r.digits(2, &m)) return false;
  if (h > 23 || m > 59) return false;
  t.offsetMinutes = sign * (h * 60 + m);
  return true;
}

enum Parts { kMinutes, kSeconds, kFraction, kOffset };

// One layout: date, separator, then the time parts up to `last`. The
// fraction is optional in the layouts that allow it.
bool tryLayout(std::string_view text, char sep, Parts last, TimePoint* out) {
  Reader r{text};
  TimePoint t;
  if (!readDate(r, t) || !r.literal(sep) || !readHourMinute(r, t)) return false;
  if (last >= kSeconds && !readSeconds(r, t)) return false;
  if (last >= kFraction && !r.atEnd() && (r.s[r.pos] == '.' || r.s[r.pos] == ','))
    if (!readFraction(r, t)) return false;
  if (last == kOffset && !readOffset(r, t)) return false;
  if (!r.atEnd()) return false;
  *out = t;
  return true;
}

bool tryDateOnly(std::string_view text, TimePoint* out) {
  Reader r{text};
  TimePoint t;
  if (!readDate(r, t) || !r.atEnd()) return false;
  *out = t;
  return true;
}

void appendDigits(std::string& s, int v, size_t width) {
  char buf[16];
  for (size_t i = width; i-- > 0; v /= 10) buf[i] = char('0' + v % 10);
  s.append(buf, width);
}

}  // namespace

TimePoint parseTimeText(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  // Most specific first: with offset, with optional fraction, seconds,
  // minutes; each with a space and then with "T" between date and time.
  static constexpr Parts order[] = {kOffset, kFraction, kSeconds, kMinutes};
  TimePoint t;
  for (Parts p : order)
    for (char sep : {' ', 'T'})
      if (tryLayout(text, sep, p, &t)) return t;
  if (tryDateOnly(text, &t)) return t;
  return TimePoint{};
}

std::string formatRfc3339(const TimePoint& t) {
  std::string s;
  s.reserve(35);
  appendDigits(s, t.year, 4);
  s += '-';
  appendDigits(s, t.month, 2);
  s += '-';
  appendDigits(s, t.day, 2);
  s += 'T';
  appendDigits(s, t.hour, 2);
  s += ':';
  appendDigits(s, t.minute, 2);
  s += ':';
  appendDigits(s, t.second, 2);
  if (t.nanosecond != 0) {
    std::string frac;
    appendDigits(frac, t.nanosecond, 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    s += '.';
    s += frac;
  }
  if (t.offsetMinutes == 0) {
    s += 'Z';
  } else {
    int m = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    s += t.offsetMinutes < 0 ? '-' : '+';
    appendDigits(s, m / 60, 2);
    s += ':';
    appendDigits(s, m % 60, 2);
  }
  return s;
}

}  // namespace sql
