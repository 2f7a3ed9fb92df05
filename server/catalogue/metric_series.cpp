/*
 * Reduces a stream of points to a bounded answer in one pass, without knowing beforehand how many
 * will come. Points and spans both raise the count and widen their bucket's extremes, while the
 * first `limit` single points are also held as they came. finish() then gives the held points if
 * the count stayed within the limit, else the buckets' extremes. Input must rise in step, because
 * on equal values the earlier arrival stays.
 */
#include "server/catalogue/metric_series.h"

#include <algorithm>
#include <limits>

namespace server::catalogue {

SeriesSampler::SeriesSampler(int64_t first, int64_t last, std::size_t limit)
    : first_(first), last_(std::max(first, last)), limit_(std::max<std::size_t>(limit, 1)), buckets_(limit_) {
  raw_.steps.reserve(std::min<std::size_t>(limit_, 4096));
  raw_.values.reserve(std::min<std::size_t>(limit_, 4096));
}

std::size_t SeriesSampler::bucketOf(int64_t step) const {
  // Steps stay below 2^53 and limit below 2^14: the product needs 128 bits.
  __int128 offset = std::clamp(step, first_, last_) - first_;
  __int128 width = __int128(last_) - first_ + 1;
  return static_cast<std::size_t>(offset * __int128(limit_) / width);
}

int64_t SeriesSampler::bucketStart(std::size_t bucket) const {
  // The least step s with (s - first) * limit / width >= bucket.
  __int128 width = __int128(last_) - first_ + 1;
  __int128 lim = __int128(limit_);
  // Adding lim - 1 rounds the division up. For steps 0 to 9 in 4 buckets, bucket 1 starts at (10 +
  // 3) / 4 = 3: step 3 gives 3 * 4 / 10 = 1, step 2 still gives 0.
  return static_cast<int64_t>(first_ + (__int128(bucket) * width + lim - 1) / lim);
}

SeriesSampler::Bucket& SeriesSampler::bucketFor(int64_t step) {
  // Steps come in rising order: the bucket changes at most `limit` times,
  // so the division is done per bucket rather than per point.
  if (step < currentStart_ || step >= currentEnd_) {
    current_ = bucketOf(step);
    currentStart_ = bucketStart(current_);
    currentEnd_ = current_ + 1 < limit_ ? bucketStart(current_ + 1) : std::numeric_limits<int64_t>::max();
  }
  return buckets_[current_];
}

void SeriesSampler::add(int64_t step, double value) {
  ++count_;
  if (count_ <= limit_) {
    raw_.steps.push_back(step);
    raw_.values.push_back(value);
  }
  Bucket& b = bucketFor(step);
  if (!b.used)
    b = Bucket{Extremes::of(step, value), true};
  else
    b.points.take(Extremes::of(step, value));
}

int64_t SeriesSampler::narrowestBucket() const {
  // Rounded down, so 0 when the range has fewer steps than buckets.
  return static_cast<int64_t>((__int128(last_) - first_ + 1) / __int128(limit_));
}

bool SeriesSampler::inOneBucket(int64_t lo, int64_t hi) const { return bucketOf(lo) == bucketOf(hi); }

void SeriesSampler::addSpan(int64_t count, const Extremes& span) {
  count_ += static_cast<std::size_t>(count);
  spans_ = true;
  Bucket& b = bucketFor(std::min(span.minStep, span.maxStep));
  if (!b.used)
    b = Bucket{span, true};
  else
    b.points.take(span);
}

SeriesPoints SeriesSampler::finish() {
  // raw_ lacks points that came in spans, so callers using addSpan() must ask needsEveryPoint()
  // first.
  if (count_ <= limit_) {
    raw_.count = count_;
    raw_.exact = true;
    return std::move(raw_);
  }
  SeriesPoints out;
  out.count = count_;
  out.exact = false;
  auto put = [&out](int64_t step, double value) {
    out.steps.push_back(step);
    out.values.push_back(value);
  };
  for (const Bucket& bucket : buckets_) {
    if (!bucket.used) continue;
    const Extremes& b = bucket.points;
    if (b.minStep == b.maxStep) {
      put(b.minStep, b.min);
    } else if (b.minStep < b.maxStep) {
      put(b.minStep, b.min);
      put(b.maxStep, b.max);
    } else {
      put(b.maxStep, b.max);
      put(b.minStep, b.min);
    }
  }
  return out;
}

}  // namespace server::catalogue
