#pragma once

#include <string_view>

namespace http {

// The reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view statusText(int status);

}  // namespace http
