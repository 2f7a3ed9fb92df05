// The test a creation's configuration must pass: a "search" (or
// "search.yaml") object naming one of the search patterns.
#pragma once

#include <string_view>

namespace server::catalogue {

enum class ConfigCheck { Invalid, NoPattern, HasPattern };

// Invalid unless the body is one JSON object (or "null") by the rules of the
// whole-body parse. Otherwise HasPattern when the last "search" or the last
// "search.yaml" member at the top level is an object with a member
// "spiral", "lawnmower" or "levy" (whatever its value); else NoPattern.
// Checked in one pass that keeps nothing of the tree, so memory stays at the
// body plus its longest text.
ConfigCheck checkConfig(std::string_view body);

}  // namespace server::catalogue
