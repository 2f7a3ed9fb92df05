// The small JSON bodies of the tag, note and status routes, read from the
// stream within a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/api/refusal.h"
#include "http/message.h"

namespace server::api {

// A body beyond this is refused as "Request body over 1 MiB".
inline constexpr std::size_t kMaxSmallRecordBody = std::size_t{1} << 20;

// ["a","b"]: a list of texts; 400 naming the fault and its place.
ApiResult<std::vector<std::string>> readTextList(http::Request& r);

struct TextMember {
  std::string_view key;
  std::optional<std::string>* value;  // set when the member is a text; null leaves it
};

// An object whose named members are texts or null; other members skipped.
ApiStatus readTextObject(http::Request& r, std::span<const TextMember> members);

// Whether `t` is an RFC 3339 date-time (section 5.6), such as
// "2027-01-01T12:00:00Z" or "2027-01-01t12:00:00.25+01:00".
bool isRfc3339(std::string_view t);

}  // namespace server::api
