// Loose matching of a member's key against a record field's key.
#pragma once

#include <string_view>

namespace json {

// Whether `key` (valid UTF-8) equals `fieldKey` ignoring ASCII letter
// case, where U+017F (long s) also matches s/S and U+212A (Kelvin sign)
// matches k/K: the simple case folds that reach ASCII letters.
bool keysMatchFolded(std::string_view key, std::string_view fieldKey);

}  // namespace json
