// Points in time stored as TEXT in date-kind columns, and their RFC 3339 form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sql {

// A wall-clock reading with the zone offset it was written in. We keep the
// fields as written (no conversion to UTC) so that writing it back shows the
// same clock time and offset.
struct TimePoint {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int offsetMinutes = 0;  // east of UTC
  bool operator==(const TimePoint&) const = default;
};

// Reads a stored text by our nine accepted layouts (see time_text.cpp);
// a text in none of them is the zero time 0001-01-01T00:00:00Z.
TimePoint parseTimeText(std::string_view text);

// RFC 3339 (section 5.6) with the fraction only when non-zero, trailing zeros
// dropped, and "Z" for a zero offset.
std::string formatRfc3339(const TimePoint& t);

}  // namespace sql
