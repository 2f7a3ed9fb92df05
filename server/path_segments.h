// Splitting an API path into its segments after a route's prefix.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace server {

// The path after `prefix`, every "/" trimmed from both ends, split at each
// "/" (empty segments kept). Always at least one segment, maybe empty.
std::vector<std::string> splitPathSegments(std::string_view path, std::string_view prefix);

}  // namespace server
