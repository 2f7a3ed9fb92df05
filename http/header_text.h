// Small text rules of header values (RFC 9110 section 5.6).
#pragma once

#include <string_view>

namespace http {

// Without the spaces and tabs around it.
std::string_view trimSpace(std::string_view s);
// Equal without regard to ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Whether a comma-separated list ("keep-alive, Upgrade") holds the token.
bool hasToken(std::string_view list, std::string_view token);

}  // namespace http
