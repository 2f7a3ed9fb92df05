#include "table/cell_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace table {
namespace {

constexpr int kMaxFastDigits = 15;
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Plain decimals of at most 15 digits ("-12.375"), which are most cells of
// a result file: their digits and the power of ten are both exact doubles,
// so one division rounds as correctly as a full parse, several times faster.
// False when the text is of another form, left to the full parse.
bool plainDecimal(std::string_view s, double& value) {
  size_t i = 0;
  bool negative = s[0] == '-';
  if (negative) ++i;
  uint64_t digits = 0;
  int count = 0, afterPoint = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (++count > kMaxFastDigits) return false;
      digits = digits * 10 + uint64_t(c - '0');
      if (point) ++afterPoint;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (count == 0) return false;
  value = double(digits) / kPowersOfTen[afterPoint];
  if (negative) value = -value;
  return true;
}

}  // namespace

std::optional<double> cellNumber(std::string_view cell) {
  while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
  while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
  // from_chars takes no "+" of its own.
  if (cell.size() > 1 && cell.front() == '+' && cell[1] != '-') cell.remove_prefix(1);
  if (cell.empty()) return std::nullopt;
  double value = 0;
  if (plainDecimal(cell, value)) return value;
  auto [end, err] = std::from_chars(cell.data(), cell.data() + cell.size(), value, std::chars_format::general);
  if (err != std::errc() || end != cell.data() + cell.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace table
