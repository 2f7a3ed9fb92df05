/*
 * Checks which table cells count as numbers: blanks around a number are allowed, while
 * hexadecimal, "nan", infinities, values too large for a double and trailing letters give no
 * value.
 */
#include "table/cell_number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>

namespace table {
namespace {

TEST(CellNumber, NumbersAndGaps) {
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1", 1},        {" -2.5 ", -2.5}, {"+3e2", 300}, {"\t4\t", 4}, {"0x10", std::nullopt},
      {"", std::nullopt}, {"  ", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"-Infinity", std::nullopt}, {"1e999", std::nullopt}, {"1,5", std::nullopt}, {"+-1", std::nullopt},
      {"12abc", std::nullopt}, {"+", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cellNumber(c.cell), c.want) << '"' << c.cell << '"';
}

}  // namespace
}  // namespace table

namespace table {
namespace {

// The quick path for plain decimals must round exactly as the full parse.
TEST(CellNumber, PlainDecimalsAsTheFullParseRoundsThem) {
  // 9007199254740993 is 2^53 + 1, which a double can't hold; it must round to 9007199254740992 as
  // std::from_chars does.
  const char* cells[] = {"0.1", "-0.3", "123456789012345", "1234567.89012345", "0.000000000000001", "9007199254740993",
                         "-0", "1.", ".5", "3.14159265358979", "999999999999999"};
  for (const char* text : cells) {
    std::string_view cell(text);
    double full = 0;
    auto [end, err] = std::from_chars(cell.data(), cell.data() + cell.size(), full);
    ASSERT_EQ(err, std::errc()) << text;
    std::optional<double> got = cellNumber(cell);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, full) << text;
    // -0 and 0 compare equal, so the check above would miss a lost sign on "-0".
    EXPECT_EQ(std::signbit(*got), std::signbit(full)) << text;
  }
}

}  // namespace
}  // namespace table
