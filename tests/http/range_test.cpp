/*
 * Checks how a Range header and a file size become a list of byte ranges, or a verdict that the
 * whole file, no part of it or an error is the answer. A table drives parseRanges() through
 * accepted, clipped, dropped and malformed specs and compares the kind first, then each start and
 * length. Separate tests cover the Content-Range text made from one range and the time taken by a
 * header of nearly 1 MiB. The tests share no state, so their order does not matter.
 */
#include "http/range.h"

#include <gtest/gtest.h>

#include <chrono>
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
  // Left empty for every kind but Ranges, and the size check below then requires the parser to
  // return no ranges either.
  std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
};

std::string describe(const Case& c) { return std::string("Range: '") + c.header + "' size " + std::to_string(c.size); }

TEST(ParseRanges, Table) {
  // Ends are inclusive in the header but ranges hold a length, so "50-150" is 101 bytes from 50. A
  // suffix counts back from the end: "-100" of 1000 starts at 900. The sum of lengths decides
  // Whole, overlaps counted twice: "0-500,500-999" makes 501 + 500 = 1001, more than 1000, while
  // "0-499,500-999" makes exactly 1000 and stays a list.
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
    // With the wrong kind the ranges mean nothing; going on to the next case still reports the
    // rest of the table.
    if (got.kind != c.kind) continue;
    // Must stop the test on a mismatch, since the loop below indexes got.ranges by the expected
    // count.
    ASSERT_EQ(got.ranges.size(), c.ranges.size()) << describe(c);
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(got.ranges[i].start, c.ranges[i].first) << describe(c) << " part " << i;
      EXPECT_EQ(got.ranges[i].length, c.ranges[i].second) << describe(c) << " part " << i;
    }
  }
}

TEST(ParseRanges, ContentRangeNamesFirstAndLastByte) {
  // The last byte is start + length - 1, so 0 and 100 give 99.
  EXPECT_EQ(http::contentRangeValue(ByteRange{0, 100}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(http::contentRangeValue(ByteRange{900, 100}, 1000), "bytes 900-999/1000");
}

// A 1 MiB header of 100k small specs must parse quickly (no quadratic scan)
// and must not store a range list once the sum exceeds the file.
TEST(ParseRanges, HugeHeaderIsLinear) {
  std::string header = "bytes=";
  while (header.size() < (1u << 20) - 8) header += "0-0,";
  // The loop ends on a comma; this closes the list with a real spec and keeps the header just
  // under 1 MiB.
  header += "1-1";
  auto begin = std::chrono::steady_clock::now();
  // Each spec covers one byte, so their sum stays far below 2^40 and the full list is kept;
  // against 1000 bytes the same header asks for too much.
  http::RangeResult many = parseRanges(header, int64_t(1) << 40);
  http::RangeResult tooMuch = parseRanges(header, 1000);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(many.kind, Kind::Ranges);
  EXPECT_GT(many.ranges.size(), 100000u);
  EXPECT_EQ(tooMuch.kind, Kind::Whole);
  EXPECT_TRUE(tooMuch.ranges.empty());
  // One limit covers both parses, and is wide enough that a slow machine does not fail a linear
  // scan.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 2000);
}

}  // namespace
