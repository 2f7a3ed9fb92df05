/*
 * Finds one field of a query by splitting at '&' and then at the first '=' before anything is
 * decoded, so an escaped "%26" or "%3D" stays inside its name or value.
 */
#include "server/api/query_text.h"

#include <algorithm>

#include "http/url.h"

namespace server::api {

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view field = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    size_t eq = field.find('=');
    std::string name(field.substr(0, eq));
    // Done before percent-decoding, so "%2B" still yields a plus.
    std::replace(name.begin(), name.end(), '+', ' ');
    if (http::percentDecode(name) != key) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return http::percentDecode(value);
  }
  return std::nullopt;
}

}  // namespace server::api
