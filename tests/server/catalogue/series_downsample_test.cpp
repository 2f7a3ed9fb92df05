/*
 * Tests the thinning of a series to the low and high of each x bucket, through downsampleSeries in
 * one call and through SeriesBuckets, which is filled point by point, merged if need be and read
 * with finish.
 */
#include "server/catalogue/series_downsample.h"

#include <gtest/gtest.h>

namespace server::catalogue {
namespace {

TEST(DownsampleSeries, EveryPointWhileThereAreAtMostN) {
  std::vector<SeriesPoint> points{{1, 5}, {2, 3}, {4, 9}};
  Series s = downsampleSeries(points, 3);
  EXPECT_TRUE(s.exact);
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.x, (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(s.y, (std::vector<double>{5, 3, 9}));
  Series none = downsampleSeries({}, 10);
  EXPECT_TRUE(none.exact);
  EXPECT_EQ(none.count, 0u);
}

TEST(DownsampleSeries, LowAndHighOfEachBucketInXOrderSoSpikesSurvive) {
  // x 0..9 in 2 buckets: [0, 4.5) and [4.5, 9].
  std::vector<SeriesPoint> points;
  for (int x = 0; x < 10; ++x) points.push_back({double(x), x == 7 ? 100.0 : x == 2 ? -50.0 : 1.0});
  Series s = downsampleSeries(points, 2);
  EXPECT_FALSE(s.exact);
  EXPECT_EQ(s.count, 10u);
  // First bucket: low (2,-50), high the first of the equal 1s (0,1), in x order.
  EXPECT_EQ(s.x, (std::vector<double>{0, 2, 5, 7}));
  // In the second bucket the low is the first of the equal 1s, (5,1), and the high (7,100) follows
  // it.
  EXPECT_EQ(s.y, (std::vector<double>{1, -50, 1, 100}));
}

TEST(DownsampleSeries, PartsFilledApartAndMergedGiveTheSameAsOne) {
  std::vector<SeriesPoint> points;
  for (int i = 0; i < 1000; ++i) points.push_back({double(i), double((i * 7919) % 113)});
  Series whole = downsampleSeries(points, 37);
  // Both parts are given the full span and the same limit, so their buckets line up for the merge.
  // The split at 400 falls inside a bucket, whose low and high must then be combined from both
  // parts.
  SeriesBuckets first(0, 999, 37), second(0, 999, 37);
  for (int i = 0; i < 1000; ++i) (i < 400 ? first : second).add(points[size_t(i)].x, points[size_t(i)].y);
  first.merge(second);
  Series merged = first.finish();
  EXPECT_EQ(merged.x, whole.x);
  EXPECT_EQ(merged.y, whole.y);
  EXPECT_EQ(merged.count, whole.count);
  EXPECT_FALSE(merged.exact);
}

TEST(DownsampleSeries, PointsGivenOutOfXOrderComeOutInIt) {
  SeriesBuckets b(0, 10, 100);
  for (double x : {5.0, 1.0, 10.0, 3.0}) b.add(x, x * 2);
  Series s = b.finish();
  EXPECT_TRUE(s.exact);
  EXPECT_EQ(s.x, (std::vector<double>{1, 3, 5, 10}));
}

}  // namespace
}  // namespace server::catalogue
