// A run's records beside its catalogue row: metric points with a summary
// per key, tags, a note and a status. Every table is keyed by the
// simulation's id, so a rename leaves them in place and a delete removes
// them with the row (deleteRunRecords, inside the delete's transaction).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/catalogue/fault.h"
#include "server/catalogue/metric_batch.h"
#include "server/catalogue/metric_series.h"
#include "sql/database.h"

namespace server::catalogue {


// Record writes to one store take turns here, in the order they came:
// each would otherwise wait on SQLite's lock with its busy handler's growing
// sleeps, and under a stream of batches an unlucky writer could wait past
// the busy timeout. In turn, a write waits for those ahead of it only, and
// readers meet one short write at a time.
class RecordWriteQueue {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t nextTicket_ = 0, serving_ = 0;
};

struct MetricSummary {
  std::string key;
  int64_t count = 0, firstStep = 0, lastStep = 0;
  double min = 0, max = 0, last = 0;  // `last`: the value at lastStep
};

// The text fields of a status record; absent ones are null in the store.
struct RunStatus {
  std::optional<std::string> state, startedAt, endedAt, host, command, commit, message;
};

struct RunRecords {
  int64_t id = 0;
  std::vector<std::string> tags;
  std::string note;  // empty when there is none
  std::optional<RunStatus> status;
  std::vector<MetricSummary> metrics;
};

// Each write below runs in one transaction that first checks the
// simulation's row, so a record is never kept for a run deleted meanwhile:
// the caller holds the simulation's id lock (which a delete holds too), and
// a row found gone fails with code kRunGone. Other failures carry the
// store's code and text. `writes` is the store's queue (Catalogue).
base::Status storeMetricBatch(sql::Database& store, RecordWriteQueue& writes, int64_t simId, const MetricBatch& batch,
                              double now);
base::Status replaceTags(sql::Database& store, RecordWriteQueue& writes, int64_t simId,
                         const std::vector<std::string>& tags);
// An empty note removes the note.
base::Status replaceNote(sql::Database& store, RecordWriteQueue& writes, int64_t simId, const std::string& note,
                         const std::string& updatedAt);
// Members present in `change` replace the stored ones; gives the result.
base::Result<RunStatus> mergeStatus(sql::Database& store, RecordWriteQueue& writes, int64_t simId,
                                    const RunStatus& change);

// Removes every record of the run; part of the caller's transaction.
base::Status deleteRunRecords(sql::Session& session, int64_t simId);

// Reads, on a session the caller may hold in one read transaction.
base::Result<std::vector<MetricSummary>> readMetricSummaries(sql::Session& session, int64_t simId);
base::Result<std::vector<std::string>> readTags(sql::Session& session, int64_t simId);
// Nothing when the run has no such key, or no point in [from, to].
// withTimes: the shown points' stored wall times too.
base::Result<std::optional<SeriesPoints>> readSeries(sql::Session& session, int64_t simId, const std::string& key,
                                                     int64_t from, int64_t to, std::size_t limit,
                                                     bool withTimes);
// Every run that has any record, in ascending id order; with onlyRun, that
// run alone (visited only if it has any).
base::Status forEachRunRecords(sql::Session& session, const std::function<void(RunRecords&)>& visit,
                               std::optional<int64_t> onlyRun = std::nullopt);

}  // namespace server::catalogue
