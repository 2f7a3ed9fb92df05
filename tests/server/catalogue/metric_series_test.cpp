#include "server/catalogue/metric_series.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace {

using server::catalogue::Extremes;
using server::catalogue::SeriesPoints;
using server::catalogue::SeriesSampler;

SeriesPoints sample(const std::vector<int64_t>& steps, const std::vector<double>& values, size_t limit) {
  SeriesSampler s(steps.front(), steps.back(), limit);
  for (size_t i = 0; i < steps.size(); ++i) s.add(steps[i], values[i]);
  return s.finish();
}

TEST(SeriesSampler, EveryPointWhileTheRangeHoldsNoMoreThanTheLimit) {
  SeriesPoints got = sample({0, 5, 9}, {3, 1, 2}, 3);
  EXPECT_TRUE(got.exact);
  EXPECT_EQ(got.count, 3u);
  EXPECT_EQ(got.steps, (std::vector<int64_t>{0, 5, 9}));
  EXPECT_EQ(got.values, (std::vector<double>{3, 1, 2}));
}

// A spike in the middle of a long flat run survives, and each bucket gives
// its low and high in step order (the high first when it comes first).
TEST(SeriesSampler, BucketsKeepMinimumAndMaximumInStepOrder) {
  std::vector<int64_t> steps;
  std::vector<double> values;
  for (int64_t i = 0; i < 100; ++i) {
    steps.push_back(i);
    values.push_back(i == 37 ? 1000 : i == 38 ? -5 : 1);
  }
  SeriesPoints got = sample(steps, values, 4);  // buckets of 25 steps
  EXPECT_FALSE(got.exact);
  EXPECT_EQ(got.count, 100u);
  // Flat buckets give one point (the earliest); bucket 1 its high then its low.
  EXPECT_EQ(got.steps, (std::vector<int64_t>{0, 37, 38, 50, 75}));
  EXPECT_EQ(got.values, (std::vector<double>{1, 1000, -5, 1, 1}));
}

// Against a direct computation of the rule on random sparse steps, up to
// the largest steps (where the bucket arithmetic needs 128 bits).
TEST(SeriesSampler, MatchesTheBucketRuleOnRandomSeries) {
  std::mt19937_64 rng(7);
  for (int64_t base : {int64_t{0}, (int64_t{1} << 53) - 5000000}) {
    std::vector<int64_t> steps;
    std::vector<double> values;
    int64_t step = base;
    for (int i = 0; i < 5000; ++i) {
      step += 1 + int64_t(rng() % 900);
      steps.push_back(step);
      values.push_back(double(rng() % 1000) / 7);
    }
    const size_t limit = 37;
    SeriesPoints got = sample(steps, values, limit);
    __int128 width = __int128(steps.back()) - steps.front() + 1;
    std::vector<int> lo(limit, -1), hi(limit, -1);
    for (size_t i = 0; i < steps.size(); ++i) {
      size_t b = size_t((__int128(steps[i]) - steps.front()) * __int128(limit) / width);
      if (lo[b] < 0 || values[i] < values[size_t(lo[b])]) lo[b] = int(i);
      if (hi[b] < 0 || values[i] > values[size_t(hi[b])]) hi[b] = int(i);
    }
    std::vector<int64_t> want;
    for (size_t b = 0; b < limit; ++b) {
      if (lo[b] < 0) continue;
      int a = std::min(lo[b], hi[b]), c = std::max(lo[b], hi[b]);
      want.push_back(steps[size_t(a)]);
      if (c != a) want.push_back(steps[size_t(c)]);
    }
    EXPECT_EQ(got.steps, want) << base;
    EXPECT_EQ(got.count, steps.size());
  }
}

// Runs of points given whole, as their count and extremes, wherever they
// lie in one bucket, answer exactly as the same points one by one: ties
// keep the earliest step across runs and single points alike.
TEST(SeriesSampler, SpansInOneBucketAnswerAsTheirPoints) {
  std::mt19937_64 rng(3);
  for (size_t limit : {size_t{1}, size_t{9}, size_t{40}, size_t{700}}) {
    std::vector<int64_t> steps;
    std::vector<double> values;
    for (int64_t s = 5; s < 20000; s += 1 + int64_t(rng() % 3)) {
      steps.push_back(s);
      values.push_back(double(rng() % 4));  // few values: many ties
    }
    SeriesPoints want = sample(steps, values, limit);
    SeriesSampler spans(steps.front(), steps.back(), limit);
    for (size_t at = 0; at < steps.size();) {
      size_t end = std::min(steps.size(), at + 1 + size_t(rng() % 80));
      if (!spans.inOneBucket(steps[at], steps[end - 1])) {
        spans.add(steps[at], values[at]);
        ++at;
        continue;
      }
      size_t lo = at, hi = at;
      for (size_t i = at; i < end; ++i) {
        if (values[i] < values[lo]) lo = i;
        if (values[i] > values[hi]) hi = i;
      }
      spans.addSpan(int64_t(end - at), Extremes{.minStep = steps[lo], .maxStep = steps[hi], .min = values[lo],
                                                .max = values[hi]});
      at = end;
    }
    ASSERT_FALSE(spans.needsEveryPoint()) << limit;
    SeriesPoints got = spans.finish();
    EXPECT_EQ(got.steps, want.steps) << limit;
    EXPECT_EQ(got.values, want.values) << limit;
    EXPECT_EQ(got.count, want.count) << limit;
    EXPECT_FALSE(got.exact);
  }
}

// Spans can't list their points, so a range of few points asks for them.
TEST(SeriesSampler, FewPointsGivenAsSpansAskForEveryPoint) {
  SeriesSampler s(0, 999, 10);
  s.addSpan(4, Extremes{.minStep = 3, .maxStep = 7, .min = 1, .max = 2});
  EXPECT_TRUE(s.needsEveryPoint());
  s.addSpan(7, Extremes{.minStep = 500, .maxStep = 510, .min = 1, .max = 2});
  EXPECT_FALSE(s.needsEveryPoint());
}

}  // namespace
