/*
 * Formats numbers as JSON text. floatText takes the shortest digits from to_chars, splits them
 * into sign, digits and exponent, and lays them out again in the notation that the magnitude calls
 * for. integerText uses the to_chars output as it is.
 */
#include "json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace json {
namespace {

// A finite non-zero value as its shortest round-trip digits d1 d2 ... dn,
// meaning d1.d2...dn x 10^exponent.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Decimal shortestDecimal(double v) {
  char buf[64];
  // Scientific form with no precision is the shortest round trip, e.g.
  // "-1.2345e+02"; we only have to take it apart.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view exp = s.substr(e + 1);
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
  return d;
}

// The point belongs after digit number exponent + 1. Digits 123 with exponent -3 give "0.00123",
// 12 with exponent 3 is padded to "1200", and 12345 with exponent 2 is split into "123.45".
std::string positional(const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent >= n - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent) + 1);
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent) + 1);
  }
  return out;
}

std::string exponential(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  // Printing the parsed exponent drops the zero padding of to_chars, so "1e-07" comes out as
  // "1e-7".
  out += std::to_string(std::abs(d.exponent));
  return out;
}

}  // namespace

std::optional<std::string> floatText(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // -0.0 compares equal to 0, so only signbit can keep its sign.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Decimal d = shortestDecimal(v);
  double magnitude = std::fabs(v);
  if (magnitude >= 1e-6 && magnitude < 1e21) return positional(d);
  return exponential(d);
}

std::string integerText(int64_t v) {
  // The longest int64_t text takes 20 characters, sign included.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace json
