// A metric's coarse levels: per run, key and block of consecutive steps,
// how many points are stored there and their lowest and highest values with
// their steps (the earliest of equal values). Kept with the points in each
// batch's transaction, so a downsampled series takes a block whole where it
// lies inside one bucket, finer blocks near the bucket's edges, and reads
// points only where even a fine block straddles an edge.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/catalogue/metric_series.h"
#include "sql/database.h"

namespace server::catalogue {

// The block widths in steps, coarse to fine; each divides the one before.
// A bucket of W steps then costs about W/256 + 2 * 8 blocks and 16 points
// rather than W points, and a batch of n points about n/16 block writes.
inline constexpr std::array<int64_t, 2> kMetricBlockWidths = {256, 16};

struct MetricBlock {
  int64_t index = 0;  // its steps: [index, index + 1) * width
  int64_t count = 0;
  Extremes points;
};

// Folds points given in rising step order into their blocks of `width`.
class BlockFolder {
 public:
  explicit BlockFolder(int64_t width) : width_(width) {}
  int64_t width() const { return width_; }
  void add(int64_t step, double value);
  std::vector<MetricBlock> take() { return std::move(blocks_); }

 private:
  int64_t width_;
  std::vector<MetricBlock> blocks_;
};

// Writes, inside the caller's transaction, after the points are stored.
// Points that all come after every stored step of the key, in rising order:
// merged into the blocks they fall in.
base::Status mergeAppendedBlocks(sql::Session& s, int64_t simId, const std::string& key,
                                 const std::vector<int64_t>& steps, const std::vector<double>& values);
// Any other points (some may have replaced stored ones): the blocks they
// fall in are computed again from the stored points.
base::Status recomputeBlocks(sql::Session& s, int64_t simId, const std::string& key,
                             const std::vector<int64_t>& steps);
// Every block from the stored points, for a store written before blocks
// were kept.
base::Status buildAllBlocks(sql::Session& s);

// Reads, on the caller's session.
// Gives the sampler the key's points in [first, last] (both stored steps):
// the widest blocks that fit in one bucket, points where none does.
base::Status sampleWithBlocks(sql::Session& s, int64_t simId, const std::string& key, int64_t first, int64_t last,
                              SeriesSampler& sampler);
// Gives the sampler every point in [first, last], one by one.
base::Status samplePoints(sql::Session& s, int64_t simId, const std::string& key, int64_t first, int64_t last,
                          SeriesSampler& sampler);

}  // namespace server::catalogue
