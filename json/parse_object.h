// Whole-body parse of a JSON object into a key/value tree.
#pragma once

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace json {

// The body must be exactly one JSON value with only whitespace around it,
// nested at most 10000 levels deep. An object gives its members (the last
// of duplicate keys wins); "null" gives an empty object. Any other
// top-level value, any syntax error, or any number, at any depth, too large
// for a double fails as "invalid JSON". Strings are decoded, with unpaired
// escaped surrogates and invalid UTF-8 bytes turned into U+FFFD.
base::Result<Object> parseObject(std::string_view body);

}  // namespace json
