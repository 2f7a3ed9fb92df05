// Text forms of numbers for the encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace json {

// The shortest decimal text that reads back as `v`, laid out positionally
// for zero and for 1e-6 <= |v| < 1e21 ("3", "0.000001", "-0",
// "123456789012345680000") and in exponent form otherwise ("1e+21",
// "1.5e-10"). Nothing for NaN and infinities, which JSON can't express.
[[nodiscard]] std::optional<std::string> floatText(double v);

// Decimal digits with a leading "-" when negative.
std::string integerText(int64_t v);

}  // namespace json
