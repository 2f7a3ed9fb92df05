// Inputs the fuzz targets in fuzz/ found faults with, kept as cases: each
// must give the expected outcome (and, under the sanitizers, no report).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "static/range.h"

namespace {

using Kind = http::RangeResult::Kind;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct RangeCase {
  std::string header;
  int64_t size;
  Kind kind;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
};

// File sizes above 2^62: summing the lengths of two large ranges used to
// overflow, and the total wrapped below the size, so ranges covering far
// more than the file came back as satisfiable.
TEST(FuzzRegressionRange, HugeFileSizes) {
  const RangeCase cases[] = {
      // The input as found: size 0x64000000000003e8.
      {"bytes=1-, 1-,,-200,100-, 10-20", 7205759403792794600, Kind::Whole, {}},
      {"bytes=0-,0-", kMax, Kind::Whole, {}},
      {"bytes=-9223372036854775807,0-0", kMax, Kind::Whole, {}},
      {"bytes=4611686018427387903-,4611686018427387903-", kMax, Kind::Whole, {}},  // 2^62 twice
      // Exactly the whole file, in two pieces, is still a range answer.
      {"bytes=0-4611686018427387903,4611686018427387904-", kMax, Kind::Ranges,
       {{0, int64_t(1) << 62}, {int64_t(1) << 62, kMax - (int64_t(1) << 62)}}},
      {"bytes=-1,0-9223372036854775805", kMax, Kind::Ranges, {{kMax - 1, 1}, {0, kMax - 1}}},
  };
  for (const RangeCase& c : cases) {
    http::RangeResult got = http::parseRanges(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header << " size " << c.size;
    ASSERT_EQ(got.ranges.size(), c.ranges.size()) << c.header;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(got.ranges[i].start, c.ranges[i].first) << c.header << " part " << i;
      EXPECT_EQ(got.ranges[i].length, c.ranges[i].second) << c.header << " part " << i;
    }
  }
}

}  // namespace
