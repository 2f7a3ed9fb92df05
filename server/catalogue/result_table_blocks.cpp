/*
 * Keeps one read of a piece as blocks of neighbouring rows, then turns those blocks into the
 * buckets of a chart. The first pass calls RowBlocks::add for each point. Once that is over,
 * blocksInXOrder tells whether the blocks can be used, and addRowBlocks walks them in file order.
 * A block is either handed to the buckets whole or its bytes are read again through AddEach, so
 * the buckets end up as if they had been given each point.
 */
#include "server/catalogue/result_table_blocks.h"

#include <algorithm>

namespace server::catalogue {
namespace {

// Blocks a piece keeps at most (72 bytes each). Of a 1 GiB file read in 8
// pieces, blocks of about 256 rows: a bucket edge reads one block again.
constexpr size_t kMaxBlocks = 8192;

// `into` keeps its own firstRow, begin and firstX, so `later` must hold the later rows. On a full
// tie the earlier point stays.
void takeInto(RowBlock& into, const RowBlock& later) {
  if (later.count == 0) return;
  if (into.count == 0) {
    into = later;
    return;
  }
  into.count += later.count;
  into.lastX = later.lastX;
  if (lowerInBucket(later.low, into.low)) into.low = later.low;
  if (higherInBucket(later.high, into.high)) into.high = later.high;
}

// Where the records of block `j` end: at the next block's first point, as
// no row between them has one.
int64_t endOfBlock(const std::vector<RowBlock>& blocks, size_t j, int64_t pieceEnd) {
  for (size_t k = j + 1; k < blocks.size(); ++k)
    if (blocks[k].count > 0) return blocks[k].begin;
  return pieceEnd;
}

struct AddEach : table::PointSink {
  explicit AddEach(SeriesBuckets& b) : buckets(b) {}
  void add(const table::PointAt& p) override { buckets.add(p.x, p.y); }
  SeriesBuckets& buckets;
};

}  // namespace

void RowBlocks::add(const table::PointAt& point) {
  if (point.x < lastX_) inXOrder_ = false;
  lastX_ = point.x;
  size_t index = size_t((point.row - 1) >> rowsShift_);
  // One merge may not do, as rows without a point can make the row number jump. Row 8193 at one
  // row per block has index 8192; after a merge its index is 4096.
  while (index >= kMaxBlocks) {
    mergeNeighbours();
    index = size_t((point.row - 1) >> rowsShift_);
  }
  if (index >= blocks_.size()) blocks_.resize(index + 1);
  SeriesPoint p{point.x, point.y};
  takeInto(blocks_[index], {point.row, point.recordBegin, 1, point.x, point.x, p, p});
}

// Blocks 2i and 2i+1 become block i, which is where the raised shift sends their rows; the two
// must change together.
void RowBlocks::mergeNeighbours() {
  std::vector<RowBlock> merged((blocks_.size() + 1) / 2);
  for (size_t i = 0; i < blocks_.size(); ++i) takeInto(merged[i / 2], blocks_[i]);
  blocks_ = std::move(merged);
  ++rowsShift_;
}

bool blocksInXOrder(std::span<const RowBlocks> pieces) {
  double lastX = -std::numeric_limits<double>::infinity();
  for (const RowBlocks& piece : pieces) {
    if (!piece.inXOrder()) return false;
    for (const RowBlock& b : piece.blocks()) {
      if (b.count == 0) continue;
      if (b.firstX < lastX) return false;
      lastX = b.lastX;
    }
  }
  return true;
}

base::Status addRowBlocks(int fd, const table::TableSummary& summary, const table::PointColumns& columns,
                          std::span<const RowBlocks> pieces, SeriesBuckets& buckets) {
  AddEach addEach(buckets);
  table::PointSink* const sinks[] = {&addEach};
  const table::XRange& range = columns.range;
  for (size_t i = 0; i < pieces.size() && i < summary.pieces.size(); ++i) {
    const table::Piece& piece = summary.pieces[i];
    // Row numbers were counted within the piece, so row 5 of a piece with 1000 rows before it
    // becomes x 1005.
    double shift = columns.x < 0 ? double(piece.rowsBefore) : 0;
    const std::vector<RowBlock>& blocks = pieces[i].blocks();
    for (size_t j = 0; j < blocks.size(); ++j) {
      const RowBlock& b = blocks[j];
      double firstX = b.firstX + shift, lastX = b.lastX + shift;
      if (b.count == 0 || lastX < range.from || firstX > range.to) continue;
      SeriesPoint low{b.low.x + shift, b.low.y}, high{b.high.x + shift, b.high.y};
      // With x in order, both ends in range put the whole block in range.
      if (range.holds(firstX) && range.holds(lastX) && buckets.addWhole(firstX, lastX, low, high, b.count)) continue;
      // The third value is the rows before the span: with 1000 before the piece and firstRow 257
      // it is 1256, so numbering resumes at 1257.
      const table::Piece span[] = {{b.begin, endOfBlock(blocks, j, piece.end), piece.rowsBefore + b.firstRow - 1}};
      if (base::Status read = table::readPoints(fd, summary.delimiter, span, columns, sinks, {}); !read) return read;
    }
  }
  return {};
}

}  // namespace server::catalogue
