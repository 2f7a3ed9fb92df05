/*
 * Stores a run's metric points, tags, note and status in SQLite and reads them back. The writers
 * that take a RecordWriteQueue go one way: wait for their turn, begin an immediate transaction,
 * check that the simulation's row exists, change rows, commit. A metric batch brings three levels
 * up to date in that one transaction: the points first, then the blocks and the summary that
 * follow from them. Readers work on the caller's session: a series starts from the key's summary,
 * narrows the range to stored steps and samples it through the blocks, while forEachRunRecords
 * merges four tables by run id.
 */
#include "server/catalogue/records_store.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "server/catalogue/metric_blocks.h"

namespace server::catalogue {

// Serves callers in the order they arrive, which a plain mutex doesn't promise. A caller that
// draws ticket 7 while 5 is being served sleeps through two unlocks. The mutex guards only the
// counters and is released on return, so it isn't held during the write itself.
void RecordWriteQueue::lock() {
  std::unique_lock guard(mutex_);
  uint64_t mine = nextTicket_++;
  turn_.wait(guard, [&] { return serving_ == mine; });
}

void RecordWriteQueue::unlock() {
  std::lock_guard guard(mutex_);
  ++serving_;
  // Wakes every waiter, since each waits for a different ticket: waking just one could pick a
  // caller whose turn it isn't and leave the right one asleep.
  turn_.notify_all();
}

namespace {

// BEGIN IMMEDIATE on construction, ROLLBACK unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sql::Database& store) : session_(store.session()) {}
  ~WriteTransaction() {
    // Not examined: a failed rollback leaves nothing SQLite would keep.
    if (begun_ && !committed_) (void)session_.execute("ROLLBACK");
  }
  // Begins and checks that the simulation's row is still there.
  base::Status begin(int64_t simId) {
    // IMMEDIATE takes SQLite's write lock at once, so what the transaction reads can't be changed
    // by another connection before it writes, and it needn't upgrade from a read lock halfway.
    if (base::Result<sql::Executed> b = session_.execute("BEGIN IMMEDIATE"); !b.ok()) return b.failure();
    // Set before the row is looked up, so the failure returns below still end in a rollback, while
    // a failed BEGIN does not.
    begun_ = true;
    int64_t found = 0;
    base::Result<sql::Found> row = session_.queryRow("SELECT id FROM simulations WHERE id = ?", {simId}, {&found});
    if (!row.ok()) return row.failure();
    // Looked up inside the transaction, so the simulation can't be deleted between this check and
    // the writes that follow.
    if (*row == sql::Found::NoRow) return base::fail("Simulation not found", kRunGone);
    return {};
  }
  base::Status commit() {
    base::Result<sql::Executed> c = session_.execute("COMMIT");
    if (!c.ok()) return c.failure();
    // After a failed COMMIT this stays false, and the destructor rolls back.
    committed_ = true;
    return {};
  }
  sql::Session& session() { return session_; }

 private:
  sql::Session session_;
  bool begun_ = false, committed_ = false;
};

base::Status run(sql::Session& s, std::string_view statement, const std::vector<sql::Param>& params) {
  base::Result<sql::Executed> done = s.execute(statement, params);
  if (!done.ok()) return done.failure();
  return {};
}

// An empty optional means the key has no summary row, which storeColumn takes as a first batch and
// sampleSeries as an unknown key. The three values may be NULL in the table and then read as 0.
base::Result<std::optional<MetricSummary>> readSummary(sql::Session& s, int64_t simId, const std::string& key) {
  MetricSummary m;
  m.key = key;
  std::optional<double> min, max, last;
  base::Result<sql::Found> row = s.queryRow(
      "SELECT count, first_step, last_step, min, max, last FROM run_metric_summaries "
      "WHERE simulation_id = ? AND key = ?",
      {simId, key}, {&m.count, &m.firstStep, &m.lastStep, &min, &max, &last});
  if (!row.ok()) return row.failure();
  if (*row == sql::Found::NoRow) return std::optional<MetricSummary>();
  m.min = min.value_or(0);
  m.max = max.value_or(0);
  m.last = last.value_or(0);
  return std::optional<MetricSummary>(std::move(m));
}

// The summary from the stored points, for a batch that replaced some.
base::Result<MetricSummary> recomputeSummary(sql::Session& s, int64_t simId, const std::string& key) {
  MetricSummary m;
  m.key = key;
  std::optional<double> min, max, last;
  base::Result<sql::Found> row = s.queryRow(
      "SELECT count(*), min(step), max(step), min(value), max(value) FROM run_metric_points "
      "WHERE simulation_id = ? AND key = ?",
      {simId, key}, {&m.count, &m.firstStep, &m.lastStep, &min, &max});
  if (!row.ok()) return row.failure();
  // `last` is the value at the highest step, not the one that arrived last, so a late point at a
  // lower step leaves it alone.
  base::Result<sql::Found> top = s.queryRow(
      "SELECT value FROM run_metric_points WHERE simulation_id = ? AND key = ? ORDER BY step DESC LIMIT 1",
      {simId, key}, {&last});
  if (!top.ok()) return top.failure();
  m.min = min.value_or(0);
  m.max = max.value_or(0);
  m.last = last.value_or(0);
  return m;
}

bool strictlyIncreasing(const std::vector<int64_t>& steps) {
  // Looks for a neighbour pair whose left step is greater or equal: {3, 5, 5} fails on the equal
  // pair, {3, 5, 9} has none and passes, as does a single step.
  return std::adjacent_find(steps.begin(), steps.end(), std::greater_equal<>()) == steps.end();
}

// Runs inside the caller's transaction. `values` must be as long as `steps`, and so must `times`
// unless it is empty. The points go in before the blocks and the summary, because the recomputing
// branch reads them back from the table.
base::Status storeColumn(sql::Session& s, int64_t simId, const MetricColumn& col, double now) {
  // The code below takes front(), back() and the extremes of the column, which an empty one
  // doesn't have.
  if (col.steps.empty()) return {};
  base::Result<std::optional<MetricSummary>> prior = readSummary(s, simId, col.key);
  if (!prior.ok()) return prior.failure();
  for (size_t i = 0; i < col.steps.size(); ++i) {
    double time = col.times.empty() ? now : col.times[i];
    // A step that is already stored, or that comes twice in the column, ends up with the value and
    // time written last.
    if (base::Status put = run(s,
                               "INSERT INTO run_metric_points(simulation_id, key, step, value, wall_time) "
                               "VALUES(?, ?, ?, ?, ?) ON CONFLICT(simulation_id, key, step) "
                               "DO UPDATE SET value = excluded.value, wall_time = excluded.wall_time",
                               {simId, col.key, col.steps[i], col.values[i], time});
        !put.ok())
      return put;
  }
  // Points past every stored step, in rising order, are all new: the summary
  // and the blocks follow from the old ones. Anything else may have replaced
  // a point.
  MetricSummary m;
  // With a stored last step of 10, {11, 12} is appended. {10, 11} isn't, as it replaces step 10,
  // and neither is {12, 11}, as it doesn't rise. A key without a summary only needs rising steps.
  bool appended = (!*prior || col.steps.front() > (*prior)->lastStep) && strictlyIncreasing(col.steps);
  if (appended) {
    if (base::Status merged = mergeAppendedBlocks(s, simId, col.key, col.steps, col.values); !merged.ok())
      return merged;
    auto [lo, hi] = std::minmax_element(col.values.begin(), col.values.end());
    // For a first batch the seed has count 0 and the batch's own first step and extremes, and its
    // other zeros are overwritten below. Otherwise the old summary is extended: 10 points plus a
    // batch of 2 give 12, and the first step stays.
    m = prior->value_or(MetricSummary{col.key, 0, col.steps.front(), 0, *lo, *hi, 0});
    m.count += static_cast<int64_t>(col.steps.size());
    m.min = std::min(m.min, *lo);
    m.max = std::max(m.max, *hi);
    m.lastStep = col.steps.back();
    m.last = col.values.back();
  } else {
    // Only the blocks these steps fall in are redone, but the summary is taken from every point of
    // the key: if the replaced point held the minimum, the new minimum may be any other point,
    // which the old summary can't tell.
    if (base::Status again = recomputeBlocks(s, simId, col.key, col.steps); !again.ok()) return again;
    base::Result<MetricSummary> again = recomputeSummary(s, simId, col.key);
    if (!again.ok()) return again.failure();
    m = std::move(again).value();
  }
  return run(s,
             "INSERT OR REPLACE INTO run_metric_summaries(simulation_id, key, count, first_step, last_step, "
             "min, max, last) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
             {simId, m.key, m.count, m.firstStep, m.lastStep, m.min, m.max, m.last});
}

}  // namespace

// Stores the whole batch or nothing: a failure in one column returns before the commit, and the
// transaction's destructor undoes the columns already written.
base::Status storeMetricBatch(sql::Database& store, RecordWriteQueue& writes, int64_t simId, const MetricBatch& batch,
                              double now) {
  // Declared before the transaction, so it is destroyed after it: a rollback is finished before
  // the next writer gets its turn. The other writers here keep the same order.
  std::lock_guard lock(writes);
  WriteTransaction tx(store);
  if (base::Status begun = tx.begin(simId); !begun.ok()) return begun;
  for (const MetricColumn& col : batch.columns)
    if (base::Status stored = storeColumn(tx.session(), simId, col, now); !stored.ok()) return stored;
  return tx.commit();
}

// The given list becomes the run's whole set of tags, so an empty list clears them. The old rows
// are deleted in the same transaction, and a failed insert brings them back.
base::Status replaceTags(sql::Database& store, RecordWriteQueue& writes, int64_t simId,
                         const std::vector<std::string>& tags) {
  std::lock_guard lock(writes);
  WriteTransaction tx(store);
  if (base::Status begun = tx.begin(simId); !begun.ok()) return begun;
  if (base::Status cleared = run(tx.session(), "DELETE FROM run_tags WHERE simulation_id = ?", {simId}); !cleared.ok())
    return cleared;
  // OR IGNORE skips a tag that would break a uniqueness constraint instead of failing the whole
  // replacement.
  for (const std::string& tag : tags)
    if (base::Status put = run(tx.session(), "INSERT OR IGNORE INTO run_tags(simulation_id, tag) VALUES(?, ?)",
                               {simId, tag});
        !put.ok())
      return put;
  return tx.commit();
}

// An empty note deletes the row rather than storing an empty text, and `updatedAt` then goes
// unused.
base::Status replaceNote(sql::Database& store, RecordWriteQueue& writes, int64_t simId, const std::string& note,
                         const std::string& updatedAt) {
  std::lock_guard lock(writes);
  WriteTransaction tx(store);
  if (base::Status begun = tx.begin(simId); !begun.ok()) return begun;
  base::Status done =
      note.empty() ? run(tx.session(), "DELETE FROM run_notes WHERE simulation_id = ?", {simId})
                   : run(tx.session(),
                         "INSERT OR REPLACE INTO run_notes(simulation_id, note, updated_at) VALUES(?, ?, ?)",
                         {simId, note, updatedAt});
  if (!done.ok()) return done;
  return tx.commit();
}

namespace {

// The order here must match the column lists of the status statements in mergeStatus and
// forEachRunRecords, which pair fields with columns by position alone. The pointers lead into `s`,
// so it must outlive them and stay in place.
std::vector<std::optional<std::string>*> statusFields(RunStatus& s) {
  return {&s.state, &s.startedAt, &s.endedAt, &s.host, &s.command, &s.commit, &s.message};
}

}  // namespace

// Lays the members present in `change` over the stored status and returns the result. With state
// "running" stored, a change holding only a message keeps the state. A member given as empty text
// clears its field: it is written as NULL and comes back absent.
base::Result<RunStatus> mergeStatus(sql::Database& store, RecordWriteQueue& writes, int64_t simId,
                                    const RunStatus& change) {
  std::lock_guard lock(writes);
  WriteTransaction tx(store);
  if (base::Status begun = tx.begin(simId); !begun.ok()) return begun.failure();
  RunStatus merged;
  std::vector<std::optional<std::string>*> fields = statusFields(merged);
  base::Result<sql::Found> row = tx.session().queryRow(
      "SELECT state, started_at, ended_at, host, command, commit_id, message FROM run_status WHERE simulation_id = ?",
      {simId}, std::vector<sql::Dest>(fields.begin(), fields.end()));
  // A missing row is no error: the change then becomes the run's first status.
  if (!row.ok()) return row.failure();
  // A copy, because statusFields hands out pointers to non-const members.
  RunStatus given = change;
  std::vector<std::optional<std::string>*> changes = statusFields(given);
  std::vector<sql::Param> params{simId};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (*changes[i]) *fields[i] = *changes[i];
    // NULL for an absent member: a text parameter can't be NULL, so it is
    // bound as text and turned back by NULLIF below.
    params.emplace_back(fields[i]->value_or(std::string()));
  }
  if (base::Status put = run(tx.session(),
                             "INSERT OR REPLACE INTO run_status(simulation_id, state, started_at, ended_at, host, "
                             "command, commit_id, message) VALUES(?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), "
                             "NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''))",
                             params);
      !put.ok())
    return put.failure();
  if (base::Status committed = tx.commit(); !committed.ok()) return committed.failure();
  // Makes the returned status agree with the row, where NULLIF turned empty texts into NULL.
  for (std::optional<std::string>* f : fields)
    if (*f && f->value().empty()) f->reset();
  return merged;
}

// Takes no turn in the queue and begins no transaction. It stops at the first failure, so a caller
// that wants all six tables cleared or none must have a transaction open on this session.
base::Status deleteRunRecords(sql::Session& session, int64_t simId) {
  for (const char* statement : {"DELETE FROM run_metric_points WHERE simulation_id = ?",
                                "DELETE FROM run_metric_summaries WHERE simulation_id = ?",
                                "DELETE FROM run_metric_blocks WHERE simulation_id = ?",
                                "DELETE FROM run_tags WHERE simulation_id = ?",
                                "DELETE FROM run_notes WHERE simulation_id = ?",
                                "DELETE FROM run_status WHERE simulation_id = ?"})
    if (base::Status done = run(session, statement, {simId}); !done.ok()) return done;
  return {};
}

namespace {

// Expects the eight columns in the order its callers select them, the simulation id first. A
// caller that already knows the id leaves out `simId`, and the column is read into a dummy. Check
// the returned status before using `m`.
base::Status readSummaryRow(sql::Rows& rows, MetricSummary& m, int64_t* simId = nullptr) {
  std::optional<double> min, max, last;
  int64_t ignored = 0;
  base::Status read = rows.scan({simId ? simId : &ignored, &m.key, &m.count, &m.firstStep, &m.lastStep, &min, &max,
                                 &last});
  m.min = min.value_or(0);
  m.max = max.value_or(0);
  m.last = last.value_or(0);
  return read;
}

}  // namespace

base::Result<std::vector<MetricSummary>> readMetricSummaries(sql::Session& session, int64_t simId) {
  base::Result<sql::Rows> rows = session.query(
      "SELECT simulation_id, key, count, first_step, last_step, min, max, last FROM run_metric_summaries "
      "WHERE simulation_id = ? ORDER BY key",
      {simId});
  if (!rows.ok()) return rows.failure();
  std::vector<MetricSummary> out;
  while (rows->next()) {
    MetricSummary m;
    if (base::Status read = readSummaryRow(*rows, m); !read.ok()) return read.failure();
    out.push_back(std::move(m));
  }
  // next() also returns false when reading fails, so without this check a broken read would pass
  // for a shorter list.
  if (!rows->status().ok()) return rows->status().failure();
  return out;
}

base::Result<std::vector<std::string>> readTags(sql::Session& session, int64_t simId) {
  base::Result<sql::Rows> rows =
      session.query("SELECT tag FROM run_tags WHERE simulation_id = ? ORDER BY tag", {simId});
  if (!rows.ok()) return rows.failure();
  std::vector<std::string> out;
  while (rows->next()) {
    std::string tag;
    if (base::Status read = rows->scan({&tag}); !read.ok()) return read.failure();
    out.push_back(std::move(tag));
  }
  if (!rows->status().ok()) return rows->status().failure();
  return out;
}

namespace {

// Tells two empty answers apart: no optional when the key has no summary, and an empty
// SeriesPoints when the key exists but holds nothing in the range.
base::Result<std::optional<SeriesPoints>> sampleSeries(sql::Session& session, int64_t simId, const std::string& key,
                                                       int64_t from, int64_t to, std::size_t limit) {
  base::Result<std::optional<MetricSummary>> summary = readSummary(session, simId, key);
  if (!summary.ok()) return summary.failure();
  if (!*summary) return std::optional<SeriesPoints>();
  // The buckets span the points actually stored in the range.
  int64_t first = std::max(from, (*summary)->firstStep), last = std::min(to, (*summary)->lastStep);
  if (first > last) return std::optional<SeriesPoints>(SeriesPoints{});
  // These two look-ups move the ends onto stored steps, as sampleWithBlocks requires. With steps
  // 10, 20 and 30 stored, the range 12 to 25 becomes 20 to 20. For 12 to 18 the ends cross, first
  // 20 and last 10, which the check below takes as an empty range.
  base::Result<sql::Found> low = session.queryRow(
      "SELECT step FROM run_metric_points WHERE simulation_id = ? AND key = ? AND step >= ? ORDER BY step LIMIT 1",
      {simId, key, first}, {&first});
  base::Result<sql::Found> high = session.queryRow(
      "SELECT step FROM run_metric_points WHERE simulation_id = ? AND key = ? AND step <= ? ORDER BY step DESC "
      "LIMIT 1",
      {simId, key, last}, {&last});
  if (!low.ok()) return low.failure();
  if (!high.ok()) return high.failure();
  if (*low == sql::Found::NoRow || *high == sql::Found::NoRow || first > last)
    return std::optional<SeriesPoints>(SeriesPoints{});
  SeriesSampler sampler(first, last, limit);
  if (base::Status read = sampleWithBlocks(session, simId, key, first, last, sampler); !read.ok())
    return read.failure();
  if (!sampler.needsEveryPoint()) return std::optional<SeriesPoints>(sampler.finish());
  // Few enough points to show them all: at most `limit` to read.
  SeriesSampler every(first, last, limit);
  if (base::Status read = samplePoints(session, simId, key, first, last, every); !read.ok()) return read.failure();
  return std::optional<SeriesPoints>(every.finish());
}

// One look-up a shown point: at most two a bucket.
base::Status addWallTimes(sql::Session& session, int64_t simId, const std::string& key, SeriesPoints& series) {
  std::vector<double> times;
  times.reserve(series.steps.size());
  for (int64_t step : series.steps) {
    std::optional<double> time;
    base::Result<sql::Found> row = session.queryRow(
        "SELECT wall_time FROM run_metric_points WHERE simulation_id = ? AND key = ? AND step = ?",
        {simId, key, step}, {&time});
    if (!row.ok()) return row.failure();
    // Pushes an entry for a missing time too, as 0, so that times stay parallel to steps.
    times.push_back(time.value_or(0));
  }
  series.times = std::move(times);
  return {};
}

}  // namespace

// Times are fetched only after sampling, so their cost follows the number of points shown and not
// the number in the range. A failure, an unknown key and a request without times return the series
// as it came.
base::Result<std::optional<SeriesPoints>> readSeries(sql::Session& session, int64_t simId, const std::string& key,
                                                     int64_t from, int64_t to, std::size_t limit, bool withTimes) {
  base::Result<std::optional<SeriesPoints>> series = sampleSeries(session, simId, key, from, to, limit);
  if (!series.ok() || !withTimes || !*series) return series;
  if (base::Status timed = addWallTimes(session, simId, key, **series); !timed.ok()) return timed.failure();
  return series;
}

namespace {

// One table's rows in ascending simulation id, read a row ahead so that the
// four tables can be walked side by side.
class RecordTable {
 public:
  using ReadRow = std::function<base::Status(sql::Rows&, int64_t& id)>;
  // The statement's rows, of every run or (onlyRun) of one: "FROM table"
  // is followed by its WHERE and then `order`.
  base::Status open(sql::Session& session, const std::string& select, const char* order,
                    std::optional<int64_t> onlyRun, ReadRow read) {
    std::vector<sql::Param> params;
    std::string statement = select;
    if (onlyRun) {
      statement += " WHERE simulation_id = ?";
      params.emplace_back(*onlyRun);
    }
    statement += " ORDER BY ";
    statement += order;
    base::Result<sql::Rows> rows = session.query(statement, std::move(params));
    if (!rows.ok()) return rows.failure();
    rows_ = std::move(rows).value();
    read_ = std::move(read);
    // Reads the first row at once, so after a successful open() either id() is that row's run or
    // atEnd() is true.
    return advance();
  }
  bool atEnd() const { return done_; }
  int64_t id() const { return id_; }
  // Reads the next row (into whatever read_ fills).
  base::Status advance() {
    if (!rows_.next()) {
      // Set at the end of the rows and on a failed read alike. id_ keeps its old value, so ask
      // atEnd() before id().
      done_ = true;
      if (!rows_.status().ok()) return rows_.status().failure();
      return {};
    }
    // Overwrites the variables the previous row was read into, so the caller must have taken that
    // row before advancing.
    if (base::Status read = read_(rows_, id_); !read.ok()) return read.failure();
    return {};
  }

 private:
  sql::Rows rows_;
  ReadRow read_;
  int64_t id_ = 0;
  bool done_ = false;
};

}  // namespace

// A merge of four sorted row streams that holds one row of each in memory, plus the run being
// gathered. With tags for runs 1 and 3 and metrics for 2 and 3, it visits 1, 2 and 3, the last
// with both. A run without rows in the four tables isn't visited. The visitor may move out of the
// record, which is built anew for each run.
base::Status forEachRunRecords(sql::Session& session, const std::function<void(RunRecords&)>& visit,
                               std::optional<int64_t> onlyRun) {
  // The row read ahead from each table waits in these variables. The readers below capture them by
  // reference, so they must live as long as the tables are advanced.
  std::string tag, note;
  RunStatus status;
  MetricSummary metric;
  RecordTable tags, notes, statuses, metrics;
  std::vector<std::optional<std::string>*> statusDests = statusFields(status);
  base::Status opened =
      tags.open(session, "SELECT simulation_id, tag FROM run_tags", "simulation_id, tag", onlyRun,
                [&](sql::Rows& rows, int64_t& id) { return rows.scan({&id, &tag}); });
  if (opened.ok())
    opened = notes.open(session, "SELECT simulation_id, note FROM run_notes", "simulation_id", onlyRun,
                        [&](sql::Rows& rows, int64_t& id) { return rows.scan({&id, &note}); });
  if (opened.ok())
    opened = statuses.open(
        session,
        "SELECT simulation_id, state, started_at, ended_at, host, command, commit_id, message FROM run_status",
        "simulation_id", onlyRun, [&](sql::Rows& rows, int64_t& id) {
          std::vector<sql::Dest> dests{&id};
          dests.insert(dests.end(), statusDests.begin(), statusDests.end());
          return rows.scan(dests);
        });
  if (opened.ok())
    opened = metrics.open(session,
                          "SELECT simulation_id, key, count, first_step, last_step, min, max, last "
                          "FROM run_metric_summaries",
                          "simulation_id, key", onlyRun,
                          [&](sql::Rows& rows, int64_t& id) { return readSummaryRow(rows, metric, &id); });
  if (!opened.ok()) return opened;
  RecordTable* all[] = {&tags, &notes, &statuses, &metrics};
  for (;;) {
    bool any = false;
    int64_t next = 0;
    for (RecordTable* t : all) {
      if (t->atEnd()) continue;
      // The lowest id among the waiting rows is the next run. Because the tables are sorted by id,
      // no later row can belong to an earlier run.
      next = any ? std::min(next, t->id()) : t->id();
      any = true;
    }
    if (!any) return {};
    RunRecords run;
    run.id = next;
    base::Status step;
    // The waiting tag is moved out before advance() reads the next one into the same variable; the
    // other way round, the first row would be lost. The three loops below depend on the same
    // order.
    while (step.ok() && !tags.atEnd() && tags.id() == next) {
      run.tags.push_back(std::move(tag));
      step = tags.advance();
    }
    while (step.ok() && !notes.atEnd() && notes.id() == next) {
      run.note = std::move(note);
      step = notes.advance();
    }
    while (step.ok() && !statuses.atEnd() && statuses.id() == next) {
      run.status = status;
      step = statuses.advance();
    }
    while (step.ok() && !metrics.atEnd() && metrics.id() == next) {
      run.metrics.push_back(std::move(metric));
      step = metrics.advance();
    }
    // A failed read ahead ends the walk before the visit, so a run whose rows may be incomplete
    // isn't handed out. Runs visited earlier are not taken back.
    if (!step.ok()) return step;
    visit(run);
  }
}

}  // namespace server::catalogue
