/*
 * Thins points to the extremes of equal x buckets while also keeping the points themselves as long
 * as they are few. Both are filled side by side, since only finish knows the final count and so
 * which of the two to return.
 */
#include "server/catalogue/series_downsample.h"

#include <algorithm>
#include <cmath>

namespace server::catalogue {

SeriesBuckets::SeriesBuckets(double xMin, double xMax, size_t buckets)
    : xMin_(xMin), width_(xMax - xMin), buckets_(std::max<size_t>(buckets, 1)), slots_(buckets_) {}

// Over x 0 to 10 with 5 buckets, x 5 gives 2.5 and so bucket 2; x 10 gives 5, which is brought
// back to 4, the last. A range without width puts everything in bucket 0.
size_t SeriesBuckets::bucketOf(double x) const {
  if (!(width_ > 0)) return 0;
  double at = std::floor((x - xMin_) / width_ * double(buckets_));
  return at <= 0 ? 0 : std::min(buckets_ - 1, size_t(at));
}

void SeriesBuckets::add(double x, double y) {
  SeriesPoint p{x, y};
  // The count is still the one before this point: with 3 buckets the fourth point empties the list
  // for good.
  if (count_ < buckets_) all_.push_back(p);
  else all_.clear();
  ++count_;
  Bucket& b = slots_[bucketOf(x)];
  if (!b.filled) {
    b = {p, p, true};
    return;
  }
  if (lowerInBucket(p, b.low)) b.low = p;
  if (higherInBucket(p, b.high)) b.high = p;
}

bool SeriesBuckets::addWhole(double firstX, double lastX, SeriesPoint low, SeriesPoint high, uint64_t count) {
  // Buckets rise with x, so equal buckets at both ends hold all points between. A total that still
  // fits must keep each point, which a block can't give.
  if (count_ + count <= buckets_ || bucketOf(firstX) != bucketOf(lastX)) return false;
  all_.clear();
  count_ += count;
  Bucket& b = slots_[bucketOf(firstX)];
  if (!b.filled) {
    b = {low, high, true};
    return true;
  }
  if (lowerInBucket(low, b.low)) b.low = low;
  if (higherInBucket(high, b.high)) b.high = high;
  return true;
}

// Both must have been made with the same range and bucket count, or slot i would cover different x
// in each.
void SeriesBuckets::merge(const SeriesBuckets& later) {
  if (count_ + later.count_ <= buckets_) all_.insert(all_.end(), later.all_.begin(), later.all_.end());
  else all_.clear();
  count_ += later.count_;
  for (size_t i = 0; i < buckets_ && i < later.slots_.size(); ++i) {
    const Bucket& from = later.slots_[i];
    Bucket& into = slots_[i];
    // An unfilled slot holds zeros, which would otherwise compete as a point.
    if (!from.filled) continue;
    if (!into.filled) {
      into = from;
      continue;
    }
    if (lowerInBucket(from.low, into.low)) into.low = from.low;
    if (higherInBucket(from.high, into.high)) into.high = from.high;
  }
}

Series SeriesBuckets::finish() const {
  Series s;
  s.count = count_;
  s.exact = count_ <= buckets_;
  std::vector<SeriesPoint> points;
  if (s.exact) {
    points = all_;
    // Stable, so points of equal x stay in the order given.
    std::stable_sort(points.begin(), points.end(), [](const SeriesPoint& a, const SeriesPoint& b) { return a.x < b.x; });
  } else {
    for (const Bucket& b : slots_) {
      if (!b.filled) continue;
      bool lowFirst = b.low.x <= b.high.x;
      points.push_back(lowFirst ? b.low : b.high);
      // A bucket whose low and high coincide gives one point, so N buckets give at most 2N.
      if (b.low.x != b.high.x || b.low.y != b.high.y) points.push_back(lowFirst ? b.high : b.low);
    }
  }
  for (const SeriesPoint& p : points) {
    s.x.push_back(p.x);
    s.y.push_back(p.y);
  }
  return s;
}

Series downsampleSeries(std::span<const SeriesPoint> inXOrder, size_t buckets) {
  if (inXOrder.empty()) return SeriesBuckets(0, 0, buckets).finish();
  SeriesBuckets b(inXOrder.front().x, inXOrder.back().x, buckets);
  for (const SeriesPoint& p : inXOrder) b.add(p.x, p.y);
  return b.finish();
}

}  // namespace server::catalogue
