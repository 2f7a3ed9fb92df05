// Double-quoted text with backslash escapes, as error messages and log
// lines show names whose bytes may be odd.
#pragma once

#include <string>
#include <string_view>

namespace text {

// "\"name\"": quotes and backslashes escaped, control characters as \n, \t,
// ... or \xNN, C1 controls as \u00NN, bytes that are not valid UTF-8 as
// \xNN; other characters kept.
std::string quotedText(std::string_view text);

}  // namespace text
