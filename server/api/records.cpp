// GET .../records: every run's records in one answer, for the front end's
// columns and the client: {"ID":{"tags","note","status","metrics"}}, runs
// without any record left out.
#include "server/api/answers.h"
#include "server/api/record_answer.h"
#include "server/api/record_routes.h"
#include "server/api/status_answer.h"
#include "server/catalogue/records_store.h"

namespace server::api {
namespace {

void writeRun(json::Writer& out, const catalogue::RunRecords& run) {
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
  out.endObject();
}

}  // namespace

void getRecords(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  sql::Session session = cat.store.session();
  // One read transaction: the four tables as of one moment.
  if (base::Result<sql::Executed> begun = session.execute("BEGIN"); !begun.ok()) {
    writeRecordFailure(w, begun.failure(), "Read records error:", kReadFailed);
    return;
  }
  json::Writer out;
  out.beginObject();
  base::Status read = catalogue::forEachRunRecords(session, [&out](catalogue::RunRecords& run) { writeRun(out, run); });
  out.endObject();
  // Not examined: a read transaction has nothing to commit.
  (void)session.execute("COMMIT");
  if (!read.ok()) {
    writeRecordFailure(w, read.failure(), "Read records error:", kReadFailed);
    return;
  }
  writeRecordJson(w, r, out);
}

}  // namespace server::api
