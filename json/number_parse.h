// Conversion of a JSON number's text to a 64-bit floating value.
#pragma once

#include <optional>
#include <string_view>

namespace json {

// `text` must already match the JSON number grammar. Nothing when the value
// is too large for a double (1e400); a value too small for one (1e-400)
// becomes zero of the same sign.
[[nodiscard]] std::optional<double> parseNumber(std::string_view text);

}  // namespace json
