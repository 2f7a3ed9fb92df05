/*
 * Checks readRunSeries against a slower, independent reading of the same CSV text. rowsOf parses
 * the table line by line, expectedSeries adds the rows in range to a single SeriesBuckets, and
 * count, exactness and points must then match with no tolerance. A second test covers how columns
 * are named and which error comes back when one can't be found. Both tests write their files into
 * a run folder under a temporary root.
 */
#include "server/catalogue/result_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace server::catalogue {
namespace {

using testsupport::TempDir;

// A plain CSV file's rows as numbers, read here the simple way.
using Row = std::vector<std::optional<double>>;

std::vector<Row> rowsOf(const std::string& text) {
  std::vector<Row> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    // Blank and comment lines aren't rows, so they don't count in the row numbers either: the data
    // line after the checkpoint at 50,000 is row 50,001.
    if (line.empty() || line[0] == '#') continue;
    Row row;
    std::istringstream cells(line);
    // An empty cell is kept as nullopt to hold its column's place. Rows may differ in length, so a
    // lookup has to check the size first.
    std::string cell;
    while (std::getline(cells, cell, ',')) row.push_back(cell.empty() ? std::nullopt : std::optional(std::stod(cell)));
    rows.push_back(row);
  }
  return rows;
}

// The series every point added in turn gives: the rule of SeriesBuckets
// over the x the rows in range span.
Series expectedSeries(const std::vector<Row>& rows, int x, int y, const table::XRange& range, size_t points) {
  // A negative x means no x column, and the row's number, counted from 1, is used. A short row or
  // an empty cell gives no x, which leaves the row out.
  auto xOf = [&](size_t i) -> std::optional<double> {
    if (x < 0) return double(i + 1);
    return size_t(x) < rows[i].size() ? rows[i][size_t(x)] : std::nullopt;
  };
  // The buckets span the x values found in the range, not the range asked for: 0 to 1e9 over steps
  // 1 to 700,000 is divided as 1 to 700,000. A row with an x but no y still widens the span.
  double first = INFINITY, last = -INFINITY;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::optional<double> v = xOf(i);
    if (v && range.holds(*v)) first = std::min(first, *v), last = std::max(last, *v);
  }
  // With no x in range the ends are still infinite and crossed, so the buckets get the finite span
  // 0 to 0 and stay empty.
  if (first > last) first = last = 0;
  // By row number the ends are the range's own, rounded inwards and held to the table: 1000.5 to
  // 200,000 becomes 1001 to 200,000, and 699,990 to 1e9 stops at 700,000.
  if (x < 0) {
    first = std::max(1.0, std::ceil(range.from));
    last = std::min(double(rows.size()), std::floor(range.to));
  }
  SeriesBuckets buckets(first, last, points);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::optional<double> v = xOf(i);
    if (v && range.holds(*v) && size_t(y) < rows[i].size() && rows[i][size_t(y)]) buckets.add(*v, *rows[i][size_t(y)]);
  }
  return buckets.finish();
}

// Big enough to be read in pieces side by side, each keeping more blocks
// than it may before they merge: "step" rises, "t" jumps about, "loss"
// has gaps, ties and a spike.
std::string bigTable() {
  std::string text = "step,loss,t\n";
  for (int i = 1; i <= 700'000; ++i) {
    text += std::to_string(i) + ",";
    if (i == 345'678) text += "1e6";
    else if (i % 13 != 0) text += std::to_string((i * 37) % 101) + "." + std::to_string(i % 4 * 25);
    // 7919 and 700,001 share no factor, so "t" takes each value from 1 to 700,000 once, in
    // scattered order. The product passes 5 billion, hence the 64-bit arithmetic.
    text += "," + std::to_string((int64_t(i) * 7919) % 700'001) + "\n";
    if (i % 50'000 == 0) text += "# checkpoint\n\n";
  }
  return text;
}

TEST(ReadRunSeries, OnePassGivesWhatEveryPointInTurnGives) {
  TempDir root;
  ASSERT_EQ(::mkdir((root.path() + "/run").c_str(), 0755), 0);
  const std::string text = bigTable();
  std::ofstream(root.path() + "/run/m.csv") << text;
  const std::vector<Row> rows = rowsOf(text);
  const double inf = INFINITY;
  struct Case {
    const char* name;
    std::string x;
    table::XRange range;
    size_t points;
  };
  const Case cases[] = {
      {"by row", "", {-inf, inf}, 1000},
      {"by row, many buckets", "", {-inf, inf}, 10000},
      {"by row, one bucket", "", {-inf, inf}, 1},
      {"by row in a range", "", {1000.5, 200'000}, 1000},
      {"by row, a few rows", "", {123'456, 123'999}, 1000},
      {"by row, past the end", "", {699'990, 1e9}, 3},
      {"rising x column", "step", {-inf, inf}, 1000},
      {"rising x column in a range", "step", {-5, 3}, 1000},
      {"rising x column, a wide range", "step", {0, 1e9}, 777},
      {"rising x column, an empty range", "step", {500'000, 100}, 1000},
      {"x column out of order", "t", {-inf, inf}, 1000},
      {"x column out of order in a range", "t", {100, 90'000.5}, 500},
  };
  for (const Case& c : cases) {
    SeriesWanted wanted{c.x, "loss", c.range, c.points};
    auto got = readRunSeries(root.path(), "run", "m.csv", wanted);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    // The indexes follow bigTable's header: step is 0, loss is 1 and t is 2.
    Series want = expectedSeries(rows, c.x.empty() ? -1 : c.x == "step" ? 0 : 2, 1, c.range, c.points);
    EXPECT_EQ((*got)->count, want.count) << c.name;
    EXPECT_EQ((*got)->exact, want.exact) << c.name;
    EXPECT_EQ((*got)->x, want.x) << c.name;
    EXPECT_EQ((*got)->y, want.y) << c.name;
  }
}

TEST(ReadRunSeries, ColumnsBeyondTheHeaderAndUnknownOnes) {
  TempDir root;
  ASSERT_EQ(::mkdir((root.path() + "/run").c_str(), 0755), 0);
  std::ofstream(root.path() + "/run/m.csv") << "a,b\n1,2\n2,3,30\n3,4,40\n";
  // The length of 8 keeps the NUL, where a plain C string would end. Counting from 0, it is byte
  // 6, as the error below says.
  std::ofstream(root.path() + "/run/bin.csv") << std::string("a,b\n1,\0\n", 8);
  // A number names a column by position from 1, even past the header. The first data row has no
  // third cell and so gives no point.
  auto beyond = readRunSeries(root.path(), "run", "m.csv", {"a", "3", {}, 10});
  ASSERT_TRUE(beyond.ok()) << beyond.error();
  EXPECT_EQ((*beyond)->x, (std::vector<double>{2, 3}));
  EXPECT_EQ((*beyond)->y, (std::vector<double>{30, 40}));
  struct Case {
    const char* path;
    std::string x, y;
    const char* error;
  };
  // With both columns unknown, x is the one reported. For the binary file the NUL is reported
  // rather than the unknown column.
  const Case cases[] = {
      {"m.csv", "", "c", "Unknown column: c"},
      {"m.csv", "c", "d", "Unknown column: c"},
      {"m.csv", "a", "4", "Unknown column: 4"},
      {"m.csv", "5", "a", "Unknown column: 5"},
      {"bin.csv", "", "c", "Error reading table: a binary file (a NUL byte at byte 6)"},
  };
  for (const Case& c : cases) {
    auto got = readRunSeries(root.path(), "run", c.path, {c.x, c.y, {}, 10});
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace server::catalogue
