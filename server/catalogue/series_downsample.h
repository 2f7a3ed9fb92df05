// Thinning a series of (x, y) points for a chart: every point when there
// are at most N; otherwise the x range cut into N buckets of equal width,
// each giving its lowest and highest point in x order, so spikes survive.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace server::catalogue {

struct SeriesPoint {
  double x = 0;
  double y = 0;
};

struct Series {
  uint64_t count = 0;  // points before thinning
  std::vector<double> x;
  std::vector<double> y;
  bool exact = true;   // every point is there
};

// Whether `a` beats `b` as a bucket's lowest (highest) point: by y, then
// the lower x.
inline bool lowerInBucket(const SeriesPoint& a, const SeriesPoint& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }
inline bool higherInBucket(const SeriesPoint& a, const SeriesPoint& b) { return a.y > b.y || (a.y == b.y && a.x < b.x); }

// Takes points in any order, in parts that may be filled side by side and
// merged in order; the x range must be known beforehand. Of equal lows (or
// highs) in a bucket the one of lowest x wins, then the first one given.
class SeriesBuckets {
 public:
  SeriesBuckets(double xMin, double xMax, size_t buckets);
  void add(double x, double y);
  // Adds `count` points given in x order from `firstX` to `lastX`, of
  // which `low` and `high` are the lowest and highest as above, in one
  // step, when they all fall in one bucket and are too many to be kept
  // each; false, adding nothing, otherwise (add them one by one then).
  bool addWhole(double firstX, double lastX, SeriesPoint low, SeriesPoint high, uint64_t count);
  // Adds the points of `later`, given after this one's.
  void merge(const SeriesBuckets& later);
  Series finish() const;

 private:
  struct Bucket {
    SeriesPoint low, high;
    bool filled = false;
  };
  size_t bucketOf(double x) const;

  double xMin_, width_;
  size_t buckets_;
  uint64_t count_ = 0;
  std::vector<SeriesPoint> all_;  // while there are at most `buckets_`
  std::vector<Bucket> slots_;
};

// The same for points in x order, whose range is their first and last.
Series downsampleSeries(std::span<const SeriesPoint> inXOrder, size_t buckets);

}  // namespace server::catalogue
