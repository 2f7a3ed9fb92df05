/*
 * Peels elements off a header's comma-separated list until one matches.
 */
#include "http/header_text.h"

#include "text/ascii.h"

namespace http {

bool hasToken(std::string_view list, std::string_view token) {
  for (;;) {
    size_t comma = list.find(',');
    // Without a comma, substr(0, npos) takes the whole remainder.
    if (text::equalsIgnoringCase(text::trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace http
