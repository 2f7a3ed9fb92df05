// Text rules for names given by clients.
#pragma once

#include <string>
#include <string_view>

namespace server::catalogue {

// Removes leading and trailing characters with the Unicode White_Space
// property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimUnicodeSpace(std::string_view text);

}  // namespace server::catalogue
