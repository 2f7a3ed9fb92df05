// Double-quoted text with backslash escapes, as our error messages show names.
#pragma once

#include <string>
#include <string_view>

namespace sql {

// "\"name\"": quotes and backslashes escaped, control characters as \n, \t,
// ... or \xNN, bytes that are not valid UTF-8 as \xNN; other characters kept.
std::string quotedText(std::string_view text);

}  // namespace sql
