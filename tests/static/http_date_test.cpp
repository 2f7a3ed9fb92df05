/*
 * Checks the conversion between seconds since 1970 and HTTP date text in both directions.
 * Formatting is compared with fixed strings, parsing with a table of accepted and refused
 * spellings, and a last test feeds formatted text back to the parser. The tests share no state and
 * can run in any order.
 */
#include "static/http_date.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(HttpDate, Formats) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1699177287, "Sun, 05 Nov 2023 09:41:27 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // leap day
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},         // before 1970
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(http::formatHttpDate(t), text) << t;
}

TEST(HttpDate, ParsesTheThreeFormats) {
  // The wanted value is an optional because -1 is a real time, one second before 1970; a refused
  // text must therefore give nullopt and not a negative number.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun, 05 Nov 2023 09:41:27 GMT", 1699177287},
      {"sun, 05 nov 2023 09:41:27 GMT", 1699177287},  // names in any case
      {"Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},   // two-digit year 00 is 2000
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},  // 1900 is no leap year
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
  };
  // Each text arrives as a const char*, so its length ends at the first NUL; the case with a NUL
  // inside needs an explicit length and stands apart below.
  for (const auto& [text, want] : cases) EXPECT_EQ(http::parseHttpDate(text), want) << "'" << text << "'";
  // An embedded NUL is part of the text, not its end.
  EXPECT_EQ(http::parseHttpDate(std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0", 30)), std::nullopt);
}

TEST(HttpDate, RoundTrips) {
  // 86399 is 24 * 3600 - 1, the last second of the first day, and 4102444800 is the start of the
  // year 2100.
  for (int64_t t : {int64_t(0), int64_t(1), int64_t(86399), int64_t(1699177287), int64_t(4102444800)}) {
    EXPECT_EQ(http::parseHttpDate(http::formatHttpDate(t)), t) << t;
  }
}

}  // namespace
