// The number a table cell holds, if any.
#pragma once

#include <optional>
#include <string_view>

namespace table {

// A finite decimal number, with blanks around it allowed and an optional
// sign ("+1.5", " -2e3 "). "nan", "inf", numbers too large for a double and
// any other text give nothing: to a column of numbers they are gaps.
std::optional<double> cellNumber(std::string_view cell);

}  // namespace table
