// POST .../ID/metrics stores a batch of metric points; GET .../ID/metrics
// lists the run's keys with their summaries; GET .../ID/metrics/KEY gives
// one series, downsampled past the point count asked for.
#include <chrono>

#include "http/error_answer.h"
#include "json/byte_source.h"
#include "server/api/answers.h"
#include "server/api/record_answer.h"
#include "server/api/record_routes.h"
#include "server/api/series_answer.h"
#include "server/catalogue/metric_batch.h"
#include "server/catalogue/records_store.h"
#include "sys/log.h"

namespace server::api {
namespace {

double secondsSinceEpoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The key of GET .../ID/metrics/KEY: the decoded path after "metrics/",
// slashes and all.
std::string keyFromPath(const std::string& path, const std::string& idStr) {
  const std::string_view prefix = "/api/catalogue/";
  std::string_view rest = std::string_view(path).substr(std::min(path.size(), prefix.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest.remove_prefix(std::min(rest.size(), idStr.size()));
  constexpr std::string_view marker = "/metrics/";
  if (rest.substr(0, marker.size()) != marker) return {};
  return std::string(rest.substr(marker.size()));
}

}  // namespace

void postMetrics(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  if (ApiStatus bounded = refuseOversizedBody(r); !bounded.ok()) {
    w.closeAfter();
    writeFailure(w, bounded.failure());
    return;
  }
  int64_t taken = 0;
  json::ReadFn read = [&r, &taken](char* buf, size_t n) {
    ssize_t got = r.body->read(buf, n);
    if (got > 0) taken += got;
    return got;
  };
  // One byte past the bound, so a body of exactly 64 MiB can show its end.
  json::ByteSource src(read, size_t(kMaxRecordBody) + 1);
  base::Result<catalogue::MetricBatch> batch = catalogue::decodeMetricBatch(src);
  if (taken > kMaxRecordBody) {
    w.closeAfter();
    http::writeError(w, "Request body over 64 MiB", 400);
    return;
  }
  if (!batch.ok()) {
    // The rest of a refused body is never read: the connection ends with it.
    w.closeAfter();
    writeFailure(w, refuse(Refused::BadRequest, batch.error()));
    return;
  }
  // The id lock, held through the write: a delete of this run either
  // finished before (the row is gone: 404) or waits until the batch is in,
  // and then removes it with the run.
  catalogue::LockedSimulation sim;
  if (!lockRecordRun(cat, idStr, sim, w)) return;
  if (base::Status stored = catalogue::storeMetricBatch(cat.store, cat.recordWrites, sim.id, *batch, secondsSinceEpoch());
      !stored.ok()) {
    writeRecordFailure(w, stored.failure(), "Store metrics error:", kWriteFailed);
    return;
  }
  cat.publishChange(catalogue::Change::Records, sim.id, sim.name,
                    {{"what", std::string("metrics")}, {"points", int64_t(batch->points)}});
  json::Writer out;
  out.beginObject();
  out.key("points");
  out.integer(int64_t(batch->points));
  out.endObject();
  writeRecordJson(w, r, out);
}

void getMetrics(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  ApiResult<int64_t> id = findRunId(cat, idStr);
  if (!id.ok()) {
    writeRecordFailure(w, id.failure(), "Find simulation error:", kReadFailed);
    return;
  }
  sql::Session session = cat.store.session();
  base::Result<std::vector<catalogue::MetricSummary>> summaries = catalogue::readMetricSummaries(session, *id);
  if (!summaries.ok()) {
    writeRecordFailure(w, summaries.failure(), "Read metrics error:", kReadFailed);
    return;
  }
  json::Writer out;
  out.beginArray();
  for (const catalogue::MetricSummary& m : *summaries) {
    out.beginObject();
    out.key("key");
    out.string(m.key);
    out.key("count");
    out.integer(m.count);
    out.key("first_step");
    out.integer(m.firstStep);
    out.key("last_step");
    out.integer(m.lastStep);
    out.key("min");
    out.number(m.min);
    out.key("max");
    out.number(m.max);
    out.key("last");
    out.number(m.last);
    out.endObject();
  }
  out.endArray();
  writeRecordJson(w, r, out);
}

void getMetricSeries(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  ApiResult<SeriesQuery> query = readSeriesQuery(r.rawQuery);
  if (!query.ok()) {
    writeFailure(w, query.failure());
    return;
  }
  ApiResult<int64_t> id = findRunId(cat, idStr);
  if (!id.ok()) {
    writeRecordFailure(w, id.failure(), "Find simulation error:", kReadFailed);
    return;
  }
  std::string key = keyFromPath(r.path, idStr);
  sql::Session session = cat.store.session();
  base::Result<std::optional<catalogue::SeriesPoints>> series =
      catalogue::readSeries(session, *id, key, query->from, query->to, query->points, query->withTimes);
  if (!series.ok()) {
    writeRecordFailure(w, series.failure(), "Read series error:", kReadFailed);
    return;
  }
  if (!*series) {
    http::writeError(w, "Metric not found", 404);
    return;
  }
  json::Writer out;
  writeSeries(out, key, **series);
  writeRecordJson(w, r, out);
}

}  // namespace server::api
