// Whole-body check of a JSON object that hands each token to the caller
// instead of building a tree, so a caller that needs a few members keeps
// only those: memory stays at the body plus its longest text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/event_reader.h"

namespace json {

// One token of the walk, valid for the duration of the call.
struct Token {
  Event event;            // never End or Error
  std::string& text;      // Key and String: the decoded text (may be moved from)
  double number;          // Number: its value
  std::size_t depth;      // containers open around the token: 1 for a key of
                          // the top-level object, 0 for the top-level value
};

using TokenFn = std::function<void(const Token&)>;

// The rules of the whole-body parse: exactly one JSON value with only
// whitespace around it, nested at most kMaxDepth levels, an object or
// "null" at the top, every number within a double's range. Tokens reach
// `onToken` in order as they are read. Fails as "invalid JSON" on any
// fault, which may come after tokens were handed on, so a caller acts on
// what it saw only once the whole body passed.
base::Status scanObject(std::string_view body, const TokenFn& onToken);

}  // namespace json
