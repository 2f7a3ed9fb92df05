// GET .../records: every run's records in one answer, for the front end's
// columns and the client: {"ID":{"tags","note","status","metrics","values"}},
// "values" the numbers of the run's summary.json; runs with neither records
// nor values left out. With ids=1,2,3, the same of those runs alone.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/api/answers.h"
#include "server/api/record_answer.h"
#include "server/api/record_routes.h"
#include "server/api/status_answer.h"
#include "server/catalogue/records_store.h"
#include "server/catalogue/summary_values.h"
#include "sys/fs.h"

namespace server::api {
namespace {

// As many runs as a burst of changes names, within a request head's size.
constexpr size_t kMaxRecordRuns = 1000;

using RunNames = std::vector<std::pair<int64_t, std::string>>;

void writeRun(json::Writer& out, const catalogue::RunRecords& run, const catalogue::SummaryValues* values) {
  out.key(std::to_string(run.id));
  out.beginObject();
  out.key("tags");
  out.beginArray();
  for (const std::string& tag : run.tags) out.string(tag);
  out.endArray();
  out.key("note");
  out.string(run.note);
  out.key("status");
  if (run.status)
    writeStatus(out, *run.status);
  else
    out.null();
  out.key("metrics");
  out.beginObject();
  for (const catalogue::MetricSummary& m : run.metrics) {
    out.key(m.key);
    out.beginObject();
    out.key("last");
    out.number(m.last);
    out.key("min");
    out.number(m.min);
    out.key("max");
    out.number(m.max);
    out.key("last_step");
    out.integer(m.lastStep);
    out.endObject();
  }
  out.endObject();
  out.key("values");
  out.beginObject();
  if (values) {
    for (const auto& [name, value] : *values) {
      out.key(name);
      out.number(value);
    }
  }
  out.endObject();
  out.endObject();
}

// Every run's id and name, in ascending id order, for their summary files.
base::Status readRuns(sql::Session& session, RunNames& runs) {
  base::Result<sql::Rows> rows = session.query("SELECT id, name FROM simulations ORDER BY id", {});
  if (!rows.ok()) return rows.failure();
  while (rows->next()) {
    int64_t id = 0;
    std::string name;
    if (base::Status read = rows->scan({&id, &name}); !read.ok()) return read;
    runs.emplace_back(id, std::move(name));
  }
  return rows->status();
}

// The runs the id texts name, each once, in ascending id order; unknown
// ids are left out, as the series of several runs leaves them.
base::Status readNamedRuns(sql::Session& session, const std::vector<std::string>& ids, RunNames& runs) {
  for (const std::string& idStr : ids) {
    int64_t id = 0;
    std::string name;
    base::Result<sql::Found> found =
        session.queryRow("SELECT id, name FROM simulations WHERE id = ?", {idStr}, {&id, &name});
    if (!found.ok()) return found.failure();
    if (*found == sql::Found::Row) runs.emplace_back(id, std::move(name));
  }
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  return {};
}

// The records of `runs` (as readNamedRuns gives them), in the same order.
base::Status readRecordsOf(sql::Session& session, const RunNames& runs, std::vector<catalogue::RunRecords>& records) {
  for (const auto& run : runs) {
    base::Status read = catalogue::forEachRunRecords(
        session, [&records](catalogue::RunRecords& found) { records.push_back(std::move(found)); }, run.first);
    if (!read.ok()) return read;
  }
  return {};
}

// A run's summary values, or none: a summary that can't be read is left
// out of this answer rather than failing every run's records.
std::shared_ptr<const catalogue::SummaryValues> summaryOf(const Catalogue& cat, const std::string& name) {
  if (!sys::isPlainName(name)) return nullptr;
  auto values = catalogue::readSummaryValues(cat.resultsRoot, name);
  if (!values.ok() || !*values || (*values)->empty()) return nullptr;
  return *values;
}

}  // namespace

void getRecords(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  std::optional<std::vector<std::string>> only;
  if (queryParam(r.rawQuery, "ids")) {
    ApiResult<std::vector<std::string>> ids = idListParam(r.rawQuery, kMaxRecordRuns);
    if (!ids.ok()) {
      writeFailure(w, ids.failure());
      return;
    }
    only = std::move(ids).value();
  }
  sql::Session session = cat.store.session();
  // One read transaction: the four tables as of one moment.
  if (base::Result<sql::Executed> begun = session.execute("BEGIN"); !begun.ok()) {
    writeRecordFailure(w, begun.failure(), "Read records error:", kReadFailed);
    return;
  }
  std::vector<catalogue::RunRecords> records;
  RunNames runs;
  base::Status read;
  if (only) {
    read = readNamedRuns(session, *only, runs);
    if (read.ok()) read = readRecordsOf(session, runs, records);
  } else {
    read = catalogue::forEachRunRecords(
        session, [&records](catalogue::RunRecords& run) { records.push_back(std::move(run)); });
    if (read.ok()) read = readRuns(session, runs);
  }
  // Not examined: a read transaction has nothing to commit.
  (void)session.execute("COMMIT");
  // The summary files are read after the store's lock is let go. Both lists
  // are in id order: one pass joins them.
  json::Writer out;
  out.beginObject();
  size_t next = 0;
  for (const auto& [id, name] : runs) {
    while (next < records.size() && records[next].id < id) ++next;  // a row deleted between the reads
    bool hasRecords = next < records.size() && records[next].id == id;
    std::shared_ptr<const catalogue::SummaryValues> values = summaryOf(cat, name);
    if (!hasRecords && !values) continue;
    catalogue::RunRecords none;
    none.id = id;
    writeRun(out, hasRecords ? records[next] : none, values.get());
  }
  out.endObject();
  if (!read.ok()) {
    writeRecordFailure(w, read.failure(), "Read records error:", kReadFailed);
    return;
  }
  writeRecordJson(w, r, out);
}

}  // namespace server::api
