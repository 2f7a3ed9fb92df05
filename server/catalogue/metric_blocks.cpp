#include "server/catalogue/metric_blocks.h"

#include <algorithm>
#include <optional>

namespace server::catalogue {
namespace {

constexpr int64_t kB = kMetricBlockSteps;

constexpr char kMergeBlockSQL[] =
    "INSERT INTO run_metric_blocks(simulation_id, key, block, count, min_step, min_value, max_step, max_value) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(simulation_id, key, block) DO UPDATE SET "
    // The stored points all come before the new ones: on a tie they stay.
    "count = count + excluded.count, "
    "min_step = iif(excluded.min_value < min_value, excluded.min_step, min_step), "
    "min_value = min(min_value, excluded.min_value), "
    "max_step = iif(excluded.max_value > max_value, excluded.max_step, max_step), "
    "max_value = max(max_value, excluded.max_value)";

constexpr char kReplaceBlockSQL[] =
    "INSERT OR REPLACE INTO run_metric_blocks(simulation_id, key, block, count, min_step, min_value, max_step, "
    "max_value) VALUES(?, ?, ?, ?, ?, ?, ?, ?)";

base::Status putBlock(sql::Session& s, const char* statement, int64_t simId, const std::string& key,
                      const MetricBlock& b) {
  base::Result<sql::Executed> done =
      s.execute(statement, {simId, key, b.index, b.count, b.minStep, b.min, b.maxStep, b.max});
  if (!done.ok()) return done.failure();
  return {};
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

}  // namespace

void BlockFolder::add(int64_t step, double value) {
  int64_t index = step / kB;
  if (blocks_.empty() || blocks_.back().index != index) {
    blocks_.push_back(MetricBlock{index, 1, step, step, value, value});
    return;
  }
  MetricBlock& b = blocks_.back();
  ++b.count;
  // Strictly lower or higher only: on a tie the earlier point stays.
  if (value < b.min) {
    b.min = value;
    b.minStep = step;
  }
  if (value > b.max) {
    b.max = value;
    b.maxStep = step;
  }
}

base::Status mergeAppendedBlocks(sql::Session& s, int64_t simId, const std::string& key,
                                 const std::vector<int64_t>& steps, const std::vector<double>& values) {
  BlockFolder folder;
  for (size_t i = 0; i < steps.size(); ++i) folder.add(steps[i], values[i]);
  for (const MetricBlock& b : folder.take())
    if (base::Status put = putBlock(s, kMergeBlockSQL, simId, key, b); !put.ok()) return put;
  return {};
}

base::Status recomputeBlocks(sql::Session& s, int64_t simId, const std::string& key,
                             const std::vector<int64_t>& steps) {
  std::vector<int64_t> indexes;
  indexes.reserve(steps.size());
  for (int64_t step : steps) indexes.push_back(step / kB);
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  for (int64_t index : indexes) {
    BlockFolder folder;
    base::Status read = forEachPoint(s, simId, key, index * kB, index * kB + kB - 1,
                                     [&](int64_t step, double value) { folder.add(step, value); });
    if (!read.ok()) return read;
    // The block holds at least the point just stored in it.
    for (const MetricBlock& b : folder.take())
      if (base::Status put = putBlock(s, kReplaceBlockSQL, simId, key, b); !put.ok()) return put;
  }
  return {};
}

base::Status buildAllBlocks(sql::Session& s) {
  base::Result<sql::Rows> rows =
      s.query("SELECT simulation_id, key, step, value FROM run_metric_points ORDER BY simulation_id, key, step", {});
  if (!rows.ok()) return rows.failure();
  int64_t simId = 0;
  std::string key;
  BlockFolder folder;
  auto writeFolded = [&]() -> base::Status {
    for (const MetricBlock& b : folder.take())
      if (base::Status put = putBlock(s, kReplaceBlockSQL, simId, key, b); !put.ok()) return put;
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
    folder.add(step, value.value_or(0));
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
  base::Result<sql::Rows> rows = s.query(
      "SELECT block, count, min_step, min_value, max_step, max_value FROM run_metric_blocks "
      "WHERE simulation_id = ? AND key = ? AND block BETWEEN ? AND ? ORDER BY block",
      {simId, key, first / kB, last / kB});
  if (!rows.ok()) return rows.failure();
  // Steps whose points are still to be read one by one: the blocks since the
  // last whole one, as one range read.
  std::optional<std::pair<int64_t, int64_t>> pending;
  auto readPending = [&]() -> base::Status {
    if (!pending) return {};
    base::Status read = samplePoints(s, simId, key, pending->first, pending->second, sampler);
    pending.reset();
    return read;
  };
  while (rows->next()) {
    // Every column is a NOT NULL number (as in forEachPoint).
    int64_t lo = rows->integerAt(0) * kB, hi = lo + kB - 1;
    if (lo >= first && hi <= last && sampler.inOneBucket(lo, hi)) {
      if (base::Status read = readPending(); !read.ok()) return read;
      sampler.addSpan(rows->integerAt(1), rows->integerAt(2), rows->realAt(3), rows->integerAt(4), rows->realAt(5));
    } else if (!pending) {
      pending.emplace(std::max(lo, first), std::min(hi, last));
    } else {
      pending->second = std::min(hi, last);
    }
  }
  if (!rows->status().ok()) return rows->status();
  return readPending();
}

}  // namespace server::catalogue
