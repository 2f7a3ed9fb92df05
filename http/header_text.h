// Lists of tokens in header values (RFC 9110 section 5.6.1).
#pragma once

#include <string_view>

namespace http {

// Whether a comma-separated list ("keep-alive, Upgrade") holds the token,
// compared without regard to ASCII case.
bool hasToken(std::string_view list, std::string_view token);

}  // namespace http
