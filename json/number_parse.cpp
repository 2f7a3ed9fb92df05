#include "json/number_parse.h"

#include <charconv>
#include <cstdint>

namespace json {
namespace {

// Whether the magnitude of a grammar-valid, non-zero number is below 1,
// judged from the decimal exponent of its first significant digit. Only
// asked about values out of double range, where this sign is all that
// separates underflow from overflow.
bool belowOne(std::string_view text) {
  if (text.front() == '-') text.remove_prefix(1);
  std::size_t expAt = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, expAt);
  std::size_t point = mantissa.find('.');
  std::size_t intDigits = point == std::string_view::npos ? mantissa.size() : point;

  int64_t leadPos = 0;  // decimal position of the first non-zero digit
  std::size_t seen = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') {
      leadPos = static_cast<int64_t>(intDigits) - static_cast<int64_t>(seen) - 1;
      break;
    }
    ++seen;
  }

  int64_t exponent = 0;
  if (expAt != std::string_view::npos) {
    std::string_view e = text.substr(expAt + 1);
    bool negative = e.front() == '-';
    if (e.front() == '+' || e.front() == '-') e.remove_prefix(1);
    for (char c : e) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > (int64_t{1} << 40)) break;  // far beyond any digit count
    }
    if (negative) exponent = -exponent;
  }
  return leadPos + exponent < 0;
}

}  // namespace

std::optional<double> parseNumber(std::string_view text) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    if (!belowOne(text)) return std::nullopt;
    return text.front() == '-' ? -0.0 : 0.0;
  }
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace json
