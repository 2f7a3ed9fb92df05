// Reading the fields of a request's query ("x=step&y=loss").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server::api {

// The percent-decoded value of the first field named `key` ("+" standing
// for a space, as forms send it), or nothing when there is none or its
// escapes are malformed.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace server::api
