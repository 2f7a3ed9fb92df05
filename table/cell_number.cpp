#include "table/cell_number.h"

#include <charconv>
#include <cmath>

namespace table {

std::optional<double> cellNumber(std::string_view cell) {
  while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
  while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
  // from_chars takes no "+" of its own.
  if (cell.size() > 1 && cell.front() == '+' && cell[1] != '-') cell.remove_prefix(1);
  if (cell.empty()) return std::nullopt;
  double value = 0;
  auto [end, err] = std::from_chars(cell.data(), cell.data() + cell.size(), value, std::chars_format::general);
  if (err != std::errc() || end != cell.data() + cell.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace table
