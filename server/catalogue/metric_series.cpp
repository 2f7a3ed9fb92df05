#include "server/catalogue/metric_series.h"

#include <algorithm>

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

void SeriesSampler::add(int64_t step, double value) {
  ++count_;
  if (count_ <= limit_) {
    raw_.steps.push_back(step);
    raw_.values.push_back(value);
  }
  Bucket& b = buckets_[bucketOf(step)];
  if (!b.used) {
    b = Bucket{step, step, value, value, true};
    return;
  }
  if (value < b.min) {
    b.min = value;
    b.minStep = step;
  }
  if (value > b.max) {
    b.max = value;
    b.maxStep = step;
  }
}

SeriesPoints SeriesSampler::finish() {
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
  for (const Bucket& b : buckets_) {
    if (!b.used) continue;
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
