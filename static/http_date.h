// HTTP dates (RFC 7231, section 7.1.1.1), always in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// IMF-fixdate: "Sun, 05 Nov 2023 09:41:27 GMT".
std::string formatHttpDate(int64_t unixSeconds);

// Accepts the three formats a recipient must read: IMF-fixdate, the obsolete
// RFC 850 form ("Sunday, 05-Nov-23 09:41:27 GMT") and asctime's
// ("Sun Nov  5 09:41:27 2023"). Returns seconds since 1970 (UTC).
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace http
