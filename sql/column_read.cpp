/*
 * Turns the current row of a SQLite statement into typed C++ values in two passes. The first reads
 * each column into a Value, which records the stored type, and converts that to the type its
 * destination asks for; the second moves the results out. Conversions are strict: a number that
 * doesn't fit or a text with trailing characters is an error that quotes the value. The statement
 * must stand on a row, and stay there until scanRow returns.
 */
#include "sql/column_read.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "sql/time_text.h"
#include "text/quoted.h"

namespace sql {
namespace {

// A stored value as a read sees it: TEXT in a column declared "date",
// "datetime" or "timestamp" is a point in time.
struct Value {
  enum Kind { Null, Integer, Real, Text, Time } kind = Null;
  int64_t integer = 0;
  double real = 0;
  // Points into SQLite's own buffer, which the next step, reset or type conversion of that column
  // may free; copy it to keep it.
  std::string_view text;
  TimePoint time;
};

// Whether text equals `lower` (lower-case ASCII letters) in any letter case.
bool equalsLetters(const char* text, std::string_view lower) {
  for (char c : lower)
    if ((*text++ | 0x20) != c) return false;  // also false at the text's end
  // Only a full match counts: "DATETIME" begins with the letters of "date", but its "T" is left
  // over, so that comparison fails.
  return *text == '\0';
}

bool isDateKind(const char* decltype_) {
  // SQLite gives no declared type for an expression such as max(x), so a date computed in a query
  // is read as plain text.
  if (decltype_ == nullptr) return false;
  return equalsLetters(decltype_, "date") || equalsLetters(decltype_, "datetime") ||
         equalsLetters(decltype_, "timestamp");
}

Value readValue(sqlite3_stmt* stmt, int i) {
  Value v;
  int type = sqlite3_column_type(stmt, i);  // before any conversion
  switch (type) {
    case SQLITE_INTEGER:
      v.kind = Value::Integer;
      v.integer = sqlite3_column_int64(stmt, i);
      break;
    case SQLITE_FLOAT:
      v.kind = Value::Real;
      v.real = sqlite3_column_double(stmt, i);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // Pointer first, then the size, as SQLite asks.
      const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                          : sqlite3_column_blob(stmt, i);
      // A zero-length blob comes back as a null pointer; it becomes an empty text, not NULL.
      v.text = std::string_view(p ? static_cast<const char*>(p) : "",
                                size_t(sqlite3_column_bytes(stmt, i)));
      v.kind = Value::Text;
      // Blobs stay plain text even in a date column; only TEXT values are parsed as times.
      if (type == SQLITE_TEXT && isDateKind(sqlite3_column_decltype(stmt, i))) {
        v.kind = Value::Time;
        v.time = parseTimeText(v.text);
      }
      break;
    }
    default:
      break;
  }
  return v;
}

// Writes the shortest digits that read back as the same double, so 7.0 gives "7" and 0.1 gives
// "0.1". No double needs more than about 24 characters, so the buffer can't run out.
std::string realText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// How the value appears in an error message.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Integer: return "integer " + std::to_string(v.integer);
    case Value::Real: return "real " + realText(v.real);
    case Value::Text: return "text " + text::quotedText(v.text);
    case Value::Time: return "point in time " + formatRfc3339(v.time);
    default: return "NULL";
  }
}

// Parses the whole text as T, allowing a leading "+".
template <typename T>
std::from_chars_result parseWhole(std::string_view s, T* out) {
  // from_chars refuses a leading "+", so "+7" is cut to "7". "+-7" keeps its plus and fails,
  // rather than being read as -7.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // from_chars stops happily at the first character it can't use: "7x" parses as 7 with "x" left
  // over, which is turned into an error here. An out-of-range result keeps its own code.
  if (r.ec == std::errc() && r.ptr != s.data() + s.size()) r.ec = std::errc::invalid_argument;
  return r;
}

std::string failureReason(std::errc ec) {
  return ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
}

using Converted = std::variant<int64_t, std::string, std::optional<std::string>, std::optional<double>>;

base::Result<Converted> toInteger(const Value& v) {
  int64_t n = 0;
  switch (v.kind) {
    case Value::Integer:
      return Converted(v.integer);
    // The limits are -2^63, which fits an int64, and 2^63, which doesn't, hence >= and <. They are
    // tested before the cast, which is undefined for values outside them; NaN fails the
    // comparisons too.
    case Value::Real:
      // Only a whole number that fits; 7.5 has no integer reading.
      if (v.real >= -9.2233720368547758e18 && v.real < 9.2233720368547758e18 &&
          v.real == std::trunc(v.real))
        return Converted(int64_t(v.real));
      return base::fail("converting " + describe(v) + " to int64: invalid syntax");
    case Value::Text: {
      auto r = parseWhole(v.text, &n);
      if (r.ec == std::errc()) return Converted(n);
      return base::fail("converting " + describe(v) + " to int64: " + failureReason(r.ec));
    }
    case Value::Time:
      return base::fail("converting " + describe(v) + " to int64 is unsupported");
    default:
      return base::fail("converting NULL to int64 is unsupported");
  }
}

// NULL would come out as an empty text here, so convert() deals with it before calling.
std::string textOf(const Value& v) {
  switch (v.kind) {
    case Value::Integer: return std::to_string(v.integer);
    case Value::Real: return realText(v.real);
    case Value::Time: return formatRfc3339(v.time);
    default: return std::string(v.text);
  }
}

// Unlike toInteger, NULL is a valid answer here, because the destination is an optional and can be
// left empty.
base::Result<Converted> toNumber(const Value& v) {
  double d = 0;
  switch (v.kind) {
    case Value::Null:
      return Converted(std::optional<double>());
    case Value::Integer:
      // Integers beyond 2^53 may be rounded to the nearest double.
      return Converted(std::optional<double>(double(v.integer)));
    case Value::Real:
      return Converted(std::optional<double>(v.real));
    case Value::Text: {
      auto r = parseWhole(v.text, &d);
      if (r.ec == std::errc()) return Converted(std::optional<double>(d));
      return base::fail("converting " + describe(v) + " to float64: " + failureReason(r.ec));
    }
    default:
      return base::fail("converting " + describe(v) + " to float64 is unsupported");
  }
}

base::Result<Converted> convert(const Value& v, const Dest& dest) {
  // The index follows the order of the alternatives in Dest: int64, string, optional string,
  // optional double. A reordering there must be repeated here, and each branch must yield the type
  // its destination points to, since assign() relies on it.
  switch (dest.index()) {
    case 0:
      return toInteger(v);
    case 1:
      if (v.kind == Value::Null) return base::fail("converting NULL to string is unsupported");
      return Converted(textOf(v));
    case 2:
      if (v.kind == Value::Null) return Converted(std::optional<std::string>());
      return Converted(std::optional<std::string>(textOf(v)));
    default:
      return toNumber(v);
  }
}

// Picks the alternative by the type the destination points to; std::get throws if convert()
// produced another one.
void assign(const Dest& dest, Converted&& value) {
  std::visit(
      [&](auto* target) {
        using T = std::remove_pointer_t<std::decay_t<decltype(target)>>;
        *target = std::move(std::get<T>(value));
      },
      dest);
}

}  // namespace

// Checks the column count and the pointers before reading anything, so a wrong call fails the same
// way whatever the row holds.
base::Status scanRow(sqlite3_stmt* stmt, std::span<const Dest> dests) {
  int columns = sqlite3_column_count(stmt);
  if (size_t(columns) != dests.size())
    return base::fail("sql: expected " + std::to_string(columns) + " destination arguments in Scan, not " +
                      std::to_string(dests.size()));
  for (size_t i = 0; i < dests.size(); ++i)
    if (std::visit([](auto* p) { return p == nullptr; }, dests[i]))
      return base::fail("sql: destination " + std::to_string(i) + " is a null pointer");
  // The values wait here until every column has converted; a row of up to
  // kStackColumns columns (every row we read) keeps them without an
  // allocation.
  constexpr size_t kStackColumns = 8;
  std::array<Converted, kStackColumns> onStack;
  // Stays empty, and so allocates nothing, for rows that fit on the stack; a row of 9 columns uses
  // it for all 9.
  std::vector<Converted> onHeap(dests.size() > kStackColumns ? dests.size() : 0);
  Converted* values = dests.size() > kStackColumns ? onHeap.data() : onStack.data();
  for (size_t i = 0; i < dests.size(); ++i) {
    int column = static_cast<int>(i);
    // The converted value owns its text, so nothing refers to SQLite's buffers once this column is
    // done.
    base::Result<Converted> value = convert(readValue(stmt, column), dests[i]);
    if (!value.ok()) {
      const char* name = sqlite3_column_name(stmt, column);
      return base::fail("sql: Scan error on column index " + std::to_string(i) + ", name " +
                        text::quotedText(name ? name : "") + ": " + value.error());
    }
    values[i] = std::move(value).value();
  }
  // Reached only when no column failed; with an error in the third column, the first two
  // destinations are still untouched.
  for (size_t i = 0; i < dests.size(); ++i) assign(dests[i], std::move(values[i]));
  return {};
}

}  // namespace sql
