// One metric's series as an answer shows it: every point of a range when it
// holds few enough, else the range cut into buckets by step, each bucket
// keeping its lowest and its highest point so that spikes survive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace server::catalogue {

struct SeriesPoints {
  std::vector<int64_t> steps;
  std::vector<double> values;
  std::optional<std::vector<double>> times;  // the points' wall times, when asked for
  std::size_t count = 0;  // points of the range, whether shown or not
  bool exact = true;      // every point of the range is shown
};

// The lowest and highest of points taken in step order, each with its step;
// on a tie the earlier point stays.
struct Extremes {
  int64_t minStep = 0, maxStep = 0;
  double min = 0, max = 0;
  static Extremes of(int64_t step, double value) { return {step, step, value, value}; }
  // Points that come after those taken so far, given by their extremes.
  void take(const Extremes& later) {
    if (later.min < min) {
      min = later.min;
      minStep = later.minStep;
    }
    if (later.max > max) {
      max = later.max;
      maxStep = later.maxStep;
    }
  }
};

// Takes a range's points in ascending step order, one at a time, and holds
// `limit` of them as they came and two a bucket. The range [first, last] is that of the points
// to come (the first and last step stored in the requested range); bucket b
// of `limit` holds the steps s with (s - first) * limit / (last - first + 1)
// == b, in integer division.
class SeriesSampler {
 public:
  SeriesSampler(int64_t first, int64_t last, std::size_t limit);
  void add(int64_t step, double value);
  // True when steps lo to hi (first <= lo <= hi <= last) all fall in one
  // bucket, so the points stored there may come as one span below.
  bool inOneBucket(int64_t lo, int64_t hi) const;
  // The fewest steps a bucket spans.
  int64_t narrowestBucket() const;
  // `count` points of one bucket at once, given by their extremes (the
  // earliest step of each among equal values), in step order with add().
  void addSpan(int64_t count, const Extremes& span);
  // When spans came and the range holds no more than `limit` points, the
  // answer is every point, which spans don't give: the caller adds them
  // one by one to a fresh sampler instead.
  bool needsEveryPoint() const { return spans_ && count_ <= limit_; }
  // The answer's points: all of them when at most `limit` came, else each
  // bucket's minimum and maximum in step order (one point when they are the
  // same; the earliest of equal values).
  SeriesPoints finish();

 private:
  struct Bucket {
    Extremes points;
    bool used = false;
  };
  std::size_t bucketOf(int64_t step) const;
  int64_t bucketStart(std::size_t bucket) const;
  Bucket& bucketFor(int64_t step);

  int64_t first_, last_;
  std::size_t limit_;
  std::size_t count_ = 0;
  bool spans_ = false;
  SeriesPoints raw_;
  std::vector<Bucket> buckets_;
  // The bucket the last step fell in, and its steps [start, end).
  std::size_t current_ = 0;
  int64_t currentStart_ = 1, currentEnd_ = 0;
};

}  // namespace server::catalogue
