#include "server/catalogue/metric_blocks.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace server::catalogue {
namespace {

constexpr size_t kLevels = kMetricBlockWidths.size();

constexpr char kMergeBlockSQL[] =
    "INSERT INTO run_metric_blocks(simulation_id, key, width, block, count, min_step, min_value, max_step, "
    "max_value) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(simulation_id, key, width, block) DO UPDATE SET "
    // The stored points all come before the new ones: on a tie they stay.
    "count = count + excluded.count, "
    "min_step = iif(excluded.min_value < min_value, excluded.min_step, min_step), "
    "min_value = min(min_value, excluded.min_value), "
    "max_step = iif(excluded.max_value > max_value, excluded.max_step, max_step), "
    "max_value = max(max_value, excluded.max_value)";

constexpr char kReplaceBlockSQL[] =
    "INSERT OR REPLACE INTO run_metric_blocks(simulation_id, key, width, block, count, min_step, min_value, "
    "max_step, max_value) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One query text a level, its width written in: a finer level's query runs
// while the coarser one's rows are open, and each keeps its own prepared
// statement.
const std::array<std::string, kLevels>& blockQueries() {
  static const std::array<std::string, kLevels> texts = [] {
    std::array<std::string, kLevels> out;
    for (size_t i = 0; i < kLevels; ++i)
      out[i] =
          "SELECT block, count, min_step, min_value, max_step, max_value FROM run_metric_blocks "
          "WHERE simulation_id = ? AND key = ? AND width = " +
          std::to_string(kMetricBlockWidths[i]) + " AND block BETWEEN ? AND ? ORDER BY block";
    return out;
  }();
  return texts;
}

base::Status putBlocks(sql::Session& s, const char* statement, int64_t simId, const std::string& key,
                       BlockFolder& folder) {
  for (const MetricBlock& b : folder.take()) {
    base::Result<sql::Executed> done = s.execute(
        statement, {simId, key, folder.width(), b.index, b.count, b.points.minStep, b.points.min, b.points.maxStep,
                    b.points.max});
    if (!done.ok()) return done.failure();
  }
  return {};
}

// A folder for each width.
std::array<BlockFolder, kLevels> foldersOfEveryWidth() {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<BlockFolder, kLevels>{BlockFolder(kMetricBlockWidths[I])...};
  }(std::make_index_sequence<kLevels>());
}

// Calls visit(step, value) for each stored point of [lo, hi], in step order.
template <class Visit>
base::Status forEachPoint(sql::Session& s, int64_t simId, const std::string& key, int64_t lo, int64_t hi,
                          Visit visit) {
  base::Result<sql::Rows> rows = s.query(
      "SELECT step, value FROM run_metric_points WHERE simulation_id = ? AND key = ? AND step BETWEEN ? AND ? "
      "ORDER BY step",
      {simId, key, lo, hi});
  if (!rows.ok()) return rows.failure();
  // Both columns are NOT NULL numbers: read straight, as these loops are
  // where a series spends its time.
  while (rows->next()) visit(rows->integerAt(0), rows->realAt(1));
  return rows->status();
}

// Walks a range in step order, giving the sampler the widest blocks that
// fit in one bucket and the points where none does. Points are read in as
// few range reads as possible: those between two blocks in one.
class BlockWalk {
 public:
  BlockWalk(sql::Session& s, int64_t simId, const std::string& key, SeriesSampler& sampler)
      : s_(s), simId_(simId), key_(key), sampler_(sampler) {}

  // Every point of [lo, hi], through blocks of the widths from `level` on.
  base::Status cover(int64_t lo, int64_t hi, size_t level) {
    if (level == kLevels) {
      if (!pending_) pending_.emplace(lo, hi);
      pending_->second = hi;
      return {};
    }
    int64_t width = kMetricBlockWidths[level];
    base::Result<sql::Rows> rows = s_.query(blockQueries()[level], {simId_, key_, lo / width, hi / width});
    if (!rows.ok()) return rows.failure();
    while (rows->next()) {
      // Every column is a NOT NULL number (as in forEachPoint).
      int64_t start = rows->integerAt(0) * width, end = start + width - 1;
      if (start >= lo && end <= hi && sampler_.inOneBucket(start, end)) {
        if (base::Status read = readPending(); !read.ok()) return read;
        sampler_.addSpan(rows->integerAt(1), Extremes{.minStep = rows->integerAt(2), .maxStep = rows->integerAt(4),
                                                      .min = rows->realAt(3), .max = rows->realAt(5)});
      } else if (base::Status inner = cover(std::max(start, lo), std::min(end, hi), level + 1); !inner.ok()) {
        return inner;
      }
    }
    return rows->status();
  }

  base::Status readPending() {
    if (!pending_) return {};
    base::Status read = samplePoints(s_, simId_, key_, pending_->first, pending_->second, sampler_);
    pending_.reset();
    return read;
  }

 private:
  sql::Session& s_;
  int64_t simId_;
  const std::string& key_;
  SeriesSampler& sampler_;
  std::optional<std::pair<int64_t, int64_t>> pending_;  // steps still to read point by point
};

}  // namespace

void BlockFolder::add(int64_t step, double value) {
  int64_t index = step / width_;
  if (blocks_.empty() || blocks_.back().index != index) {
    blocks_.push_back(MetricBlock{index, 1, Extremes::of(step, value)});
    return;
  }
  ++blocks_.back().count;
  blocks_.back().points.take(Extremes::of(step, value));
}

base::Status mergeAppendedBlocks(sql::Session& s, int64_t simId, const std::string& key,
                                 const std::vector<int64_t>& steps, const std::vector<double>& values) {
  for (BlockFolder& folder : foldersOfEveryWidth()) {
    for (size_t i = 0; i < steps.size(); ++i) folder.add(steps[i], values[i]);
    if (base::Status put = putBlocks(s, kMergeBlockSQL, simId, key, folder); !put.ok()) return put;
  }
  return {};
}

base::Status recomputeBlocks(sql::Session& s, int64_t simId, const std::string& key,
                             const std::vector<int64_t>& steps) {
  for (int64_t width : kMetricBlockWidths) {
    std::vector<int64_t> indexes;
    indexes.reserve(steps.size());
    for (int64_t step : steps) indexes.push_back(step / width);
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (int64_t index : indexes) {
      BlockFolder folder(width);
      base::Status read = forEachPoint(s, simId, key, index * width, index * width + width - 1,
                                       [&](int64_t step, double value) { folder.add(step, value); });
      if (!read.ok()) return read;
      // The block holds at least the point just stored in it.
      if (base::Status put = putBlocks(s, kReplaceBlockSQL, simId, key, folder); !put.ok()) return put;
    }
  }
  return {};
}

base::Status buildAllBlocks(sql::Session& s) {
  base::Result<sql::Rows> rows =
      s.query("SELECT simulation_id, key, step, value FROM run_metric_points ORDER BY simulation_id, key, step", {});
  if (!rows.ok()) return rows.failure();
  int64_t simId = 0;
  std::string key;
  std::array<BlockFolder, kLevels> folders = foldersOfEveryWidth();
  auto writeFolded = [&]() -> base::Status {
    for (BlockFolder& folder : folders)
      if (base::Status put = putBlocks(s, kReplaceBlockSQL, simId, key, folder); !put.ok()) return put;
    return {};
  };
  while (rows->next()) {
    int64_t rowSim = 0, step = 0;
    std::string rowKey;
    std::optional<double> value;
    if (base::Status read = rows->scan({&rowSim, &rowKey, &step, &value}); !read.ok()) return read;
    if (rowSim != simId || rowKey != key) {
      if (base::Status written = writeFolded(); !written.ok()) return written;
      simId = rowSim;
      key = std::move(rowKey);
    }
    for (BlockFolder& folder : folders) folder.add(step, value.value_or(0));
  }
  if (!rows->status().ok()) return rows->status();
  return writeFolded();
}

base::Status samplePoints(sql::Session& s, int64_t simId, const std::string& key, int64_t first, int64_t last,
                          SeriesSampler& sampler) {
  return forEachPoint(s, simId, key, first, last, [&](int64_t step, double value) { sampler.add(step, value); });
}

base::Status sampleWithBlocks(sql::Session& s, int64_t simId, const std::string& key, int64_t first, int64_t last,
                              SeriesSampler& sampler) {
  // Blocks wider than the narrowest bucket can't fit in one: their level is
  // skipped rather than read to no use.
  size_t level = 0;
  while (level < kLevels && kMetricBlockWidths[level] > sampler.narrowestBucket()) ++level;
  BlockWalk walk(s, simId, key, sampler);
  if (base::Status read = walk.cover(first, last, level); !read.ok()) return read;
  return walk.readPending();
}

}  // namespace server::catalogue
