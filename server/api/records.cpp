// GET .../records: every run's records in one answer, for the front end's
// columns and the client: {"ID":{"tags","note","status","metrics","values"}},
// "values" the numbers of the run's summary.json; runs with neither records
// nor values left out.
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
base::Status readRuns(sql::Session& session, std::vector<std::pair<int64_t, std::string>>& runs) {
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
  sql::Session session = cat.store.session();
  // One read transaction: the four tables as of one moment.
  if (base::Result<sql::Executed> begun = session.execute("BEGIN"); !begun.ok()) {
    writeRecordFailure(w, begun.failure(), "Read records error:", kReadFailed);
    return;
  }
  std::vector<catalogue::RunRecords> records;
  std::vector<std::pair<int64_t, std::string>> runs;
  base::Status read =
      catalogue::forEachRunRecords(session, [&records](catalogue::RunRecords& run) { records.push_back(std::move(run)); });
  if (read.ok()) read = readRuns(session, runs);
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
