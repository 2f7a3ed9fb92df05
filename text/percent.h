// Percent-encoding (RFC 3986 section 2.1) with the caller's set of bytes
// that stand for themselves.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Each byte for which `kept` is true as it is, every other as "%XX" with
// upper-case hexadecimal digits.
std::string percentEncode(std::string_view s, bool (*kept)(unsigned char));

}  // namespace text
