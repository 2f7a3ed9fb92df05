// What a statement takes (parameters) and where a row's values go (destinations).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sql {

// Bound as TEXT (an empty text stays a zero-length TEXT, never NULL),
// 64-bit INTEGER or REAL.
using Param = std::variant<std::string, int64_t, double>;

// One destination per result column:
//   int64_t*                     an integer; NULL is an error
//   std::string*                 required text: text as is, a point in time as
//                                RFC 3339, a number as its decimal text; NULL
//                                is an error
//   std::optional<std::string>*  optional text: like required text, NULL absent
//   std::optional<double>*       optional number: NULL absent
using Dest = std::variant<int64_t*, std::string*, std::optional<std::string>*,
                          std::optional<double>*>;

}  // namespace sql
