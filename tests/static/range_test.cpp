#include "static/range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

using http::ByteRange;
using http::parseRanges;
using Kind = http::RangeResult::Kind;

namespace {

struct Case {
  const char* header;
  int64_t size;
  Kind kind;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
};

std::string describe(const Case& c) { return std::string("Range: '") + c.header + "' size " + std::to_string(c.size); }

TEST(ParseRanges, Table) {
  const Case cases[] = {
      {"", 1000, Kind::Whole, {}},
      {"bytes=0-99", 1000, Kind::Ranges, {{0, 100}}},
      {"bytes=-100", 1000, Kind::Ranges, {{900, 100}}},
      {"bytes=900-", 1000, Kind::Ranges, {{900, 100}}},
      {"bytes=990-5000", 1000, Kind::Ranges, {{990, 10}}},   // last cut to the end
      {"bytes=-5000", 1000, Kind::Ranges, {{0, 1000}}},      // suffix longer than the file
      {"bytes=999-999", 1000, Kind::Ranges, {{999, 1}}},
      {"bytes=0-99,50-150", 1000, Kind::Ranges, {{0, 100}, {50, 101}}},
      {"bytes=500-599,0-9", 1000, Kind::Ranges, {{500, 100}, {0, 10}}},  // order kept
      {"bytes= 0-9 , 20-29 ", 1000, Kind::Ranges, {{0, 10}, {20, 10}}},
      {"bytes=0 - 9", 1000, Kind::Ranges, {{0, 10}}},
      {"bytes=,,0-9,,", 1000, Kind::Ranges, {{0, 10}}},       // empty entries skipped
      {"bytes=\t0-9", 1000, Kind::Ranges, {{0, 10}}},
      {"bytes=", 1000, Kind::Whole, {}},
      {"bytes=0-999,0-999", 1000, Kind::Whole, {}},          // covers more than the file
      {"bytes=0-500,500-999", 1000, Kind::Whole, {}},
      {"bytes=0-499,500-999", 1000, Kind::Ranges, {{0, 500}, {500, 500}}},
      {"bytes=2000-", 1000, Kind::NoOverlap, {}},
      {"bytes=1000-1000", 1000, Kind::NoOverlap, {}},
      {"bytes=2000-3000,1000-", 1000, Kind::NoOverlap, {}},
      {"bytes=2000-,0-9", 1000, Kind::Ranges, {{0, 10}}},     // only the dropped range goes
      {"bytes=-0", 1000, Kind::NoOverlap, {}},
      {"bytes=0-", 0, Kind::NoOverlap, {}},
      {"bits=0-9", 1000, Kind::Invalid, {}},
      {"Bytes=0-9", 1000, Kind::Invalid, {}},
      {" bytes=0-9", 1000, Kind::Invalid, {}},
      {"bytes=9-0", 1000, Kind::Invalid, {}},
      {"bytes=abc", 1000, Kind::Invalid, {}},
      {"bytes=5", 1000, Kind::Invalid, {}},
      {"bytes=-", 1000, Kind::Invalid, {}},
      {"bytes=--5", 1000, Kind::Invalid, {}},
      {"bytes=-5-", 1000, Kind::Invalid, {}},
      {"bytes=+5-9", 1000, Kind::Invalid, {}},
      {"bytes=5--9", 1000, Kind::Invalid, {}},
      {"bytes=1x-9", 1000, Kind::Invalid, {}},
      {"bytes=0-9,x", 1000, Kind::Invalid, {}},              // a bad range after a good one
      {"bytes=0-999,0-999,bad", 1000, Kind::Invalid, {}},    // malformed wins over "too much"
      {"bytes=2000-,bad", 1000, Kind::Invalid, {}},
      {"bytes=9223372036854775808-", 1000, Kind::Invalid, {}},   // 2^63
      {"bytes=0-9223372036854775808", 1000, Kind::Invalid, {}},
      {"bytes=-99999999999999999999999", 1000, Kind::Invalid, {}},
      {"bytes=9223372036854775807-", 1000, Kind::NoOverlap, {}},  // INT64_MAX itself is a number
      {"bytes=0-9223372036854775807", 1000, Kind::Ranges, {{0, 1000}}},
  };
  for (const Case& c : cases) {
    http::RangeResult got = parseRanges(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << describe(c);
    if (got.kind != c.kind) continue;
    ASSERT_EQ(got.ranges.size(), c.ranges.size()) << describe(c);
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(got.ranges[i].start, c.ranges[i].first) << describe(c) << " part " << i;
      EXPECT_EQ(got.ranges[i].length, c.ranges[i].second) << describe(c) << " part " << i;
    }
  }
}

TEST(ParseRanges, ContentRangeNamesFirstAndLastByte) {
  EXPECT_EQ(http::contentRangeValue(ByteRange{0, 100}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(http::contentRangeValue(ByteRange{900, 100}, 1000), "bytes 900-999/1000");
}

// A header of many small range items parses in time linear in its length
// (no quadratic scan): ten times the items take far less than a hundred
// times as long. Best of three runs, so a busy machine doesn't decide.
// Once the sum exceeds the file no range list is kept.
std::string manyItems(size_t bytes) {
  std::string header = "bytes=";
  while (header.size() < bytes - 8) header += "0-0,";
  return header + "1-1";
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// This thread's CPU time, not the clock's: on a loaded machine the clock
// also counts the time other programs ran, which says nothing of the parse.
double bestSecondsToParse(const std::string& header) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    double begin = threadSeconds();
    http::RangeResult r = parseRanges(header, int64_t(1) << 40);
    double elapsed = threadSeconds() - begin;
    EXPECT_EQ(r.kind, Kind::Ranges);
    best = std::min(best, elapsed);
  }
  return best;
}

TEST(ParseRanges, HugeHeaderIsLinear) {
  std::string small = manyItems(1u << 17), large = manyItems(1u << 20);
  http::RangeResult many = parseRanges(large, int64_t(1) << 40);
  EXPECT_GT(many.ranges.size(), 100000u);
  http::RangeResult tooMuch = parseRanges(large, 1000);
  EXPECT_EQ(tooMuch.kind, Kind::Whole);
  EXPECT_TRUE(tooMuch.ranges.empty());
  double ratio = bestSecondsToParse(large) / bestSecondsToParse(small);
  EXPECT_LT(ratio, 30.0) << "the longer header took " << ratio << "x as long";
}

}  // namespace
