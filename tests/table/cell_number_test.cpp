#include "table/cell_number.h"

#include <gtest/gtest.h>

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
