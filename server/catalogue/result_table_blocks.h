// The points of one piece of a series read in one pass, kept as blocks of
// consecutive rows: each block keeps its count, its lowest and highest
// point, its x extent and where its first point's record starts. Once the
// rows before each piece and the x range are known, a block that falls in
// one bucket is thinned whole; one across a bucket's edge or the range's
// is read again point by point. Memory stays bounded: when the blocks of a
// piece are too many, neighbours merge into blocks of twice the rows.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/result.h"
#include "server/catalogue/series_downsample.h"
#include "table/table_scan.h"

namespace server::catalogue {

struct RowBlock {
  uint64_t firstRow = 0;  // of its first point
  int64_t begin = 0;      // where that point's record starts
  uint64_t count = 0;     // its points; none: an empty block
  double firstX = 0, lastX = 0;
  SeriesPoint low, high;  // by the order of SeriesBuckets
};

// On a cache line of its own, as the pieces' threads write theirs side by
// side at every point.
class alignas(64) RowBlocks : public table::PointSink {
 public:
  void add(const table::PointAt& point) override;
  const std::vector<RowBlock>& blocks() const { return blocks_; }
  // Whether each point's x is at least the one before it; blocks mean
  // something only then.
  bool inXOrder() const { return inXOrder_; }

 private:
  void mergeNeighbours();

  std::vector<RowBlock> blocks_;
  unsigned rowsShift_ = 0;  // a block holds 1 << rowsShift_ rows
  bool inXOrder_ = true;
  double lastX_ = -std::numeric_limits<double>::infinity();
};

// Whether the pieces' points, one after the other, are in x order.
bool blocksInXOrder(std::span<const RowBlocks> pieces);

// Adds the points of the pass that made `pieces` (in x order) to
// `buckets`, as adding each in order would: the pieces are those of
// `summary`, and with x the row number a point's x is its row within its
// piece. Fails as the pass does.
base::Status addRowBlocks(int fd, const table::TableSummary& summary, const table::PointColumns& columns,
                          std::span<const RowBlocks> pieces, SeriesBuckets& buckets);

}  // namespace server::catalogue
