// The search patterns a configuration names, and the test a creation's
// configuration must pass: a "search" (or "search.yaml") object naming one.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace server::catalogue {

// The pattern names, in this order wherever a list of them is given.
inline constexpr std::string_view kPatternNames[] = {"spiral", "lawnmower", "levy"};

// None unless the body is one JSON object (or "null") by the rules of the
// whole-body parse. Otherwise the patterns named by the last "search" and
// the last "search.yaml" member at the top level: each that is an object
// names every one of "spiral", "lawnmower" and "levy" among its own keys
// (whatever the value). Checked in one pass that keeps nothing of the
// tree, so memory stays at the body plus its longest text.
std::optional<std::vector<std::string_view>> configPatterns(std::string_view body);

enum class ConfigCheck { Invalid, NoPattern, HasPattern };

// configPatterns as the creation needs it: refused, none, or some.
ConfigCheck checkConfig(std::string_view body);

}  // namespace server::catalogue
