// GET .../series?ids=1,2,3&key=KEY: one metric's series for up to 64 runs
// in one answer, read in one read transaction; and the series object every
// series answer shares.
#include <algorithm>
#include <vector>

#include "http/error_answer.h"
#include "server/api/answers.h"
#include "server/api/record_answer.h"
#include "server/api/record_routes.h"
#include "server/api/series_answer.h"
#include "server/catalogue/metric_batch.h"
#include "server/catalogue/records_store.h"

namespace server::api {
namespace {

// Bounds the id list, which also keeps the linear search through the ids already seen short.
constexpr size_t kMaxSeriesRuns = 64;

}  // namespace

// Starts from defaults and overwrites them only with parameters that were given. The checks run in
// the order points, from, to, x, and the first that fails decides the answer.
ApiResult<SeriesQuery> readSeriesQuery(std::string_view rawQuery) {
  SeriesQuery q;
  // `to` is inclusive, so the last step allowed is one below the limit; a query without `to` runs
  // up to it.
  q.to = catalogue::kStepLimit - 1;
  ApiResult<std::optional<int64_t>> points = integerParam(rawQuery, "points", 1, kMaxSeriesPoints);
  if (!points.ok()) return points.failure();
  ApiResult<std::optional<int64_t>> from = integerParam(rawQuery, "from", 0, catalogue::kStepLimit - 1);
  if (!from.ok()) return from.failure();
  ApiResult<std::optional<int64_t>> to = integerParam(rawQuery, "to", 0, catalogue::kStepLimit - 1);
  if (!to.ok()) return to.failure();
  // Two layers to unwrap: the result is known to be ok here, `*points` tells whether the parameter
  // was given, and `**points` is its number.
  if (*points) q.points = size_t(**points);
  if (*from) q.from = **from;
  if (*to) q.to = **to;
  std::optional<std::string> x = queryParam(rawQuery, "x");
  if (x && *x != "step" && *x != "time") return refuse(Refused::BadRequest, "x: not step or time");
  // An absent x compares unequal to "time", so it means the same as x=step.
  q.withTimes = x == "time";
  return q;
}

namespace {

// The pair lets one template serve both kinds of series: the element type of `steps` picks the
// overload, so int64_t steps go out as integers and double x values as numbers.
void writeStep(json::Writer& out, int64_t step) { out.integer(step); }
void writeStep(json::Writer& out, double x) { out.number(x); }

// `count` goes out as the caller gives it, not as the length of the arrays. A null `times` leaves
// the "time" member out altogether instead of writing an empty array.
template <class Steps>
void writeSeriesShape(json::Writer& out, std::string_view key, uint64_t count, const Steps& steps,
                      const std::vector<double>& values, const std::vector<double>* times, bool exact) {
  out.beginObject();
  out.key("key");
  out.string(key);
  out.key("count");
  out.integer(int64_t(count));
  out.key("step");
  out.beginArray();
  for (auto step : steps) writeStep(out, step);
  out.endArray();
  out.key("value");
  out.beginArray();
  for (double v : values) out.number(v);
  out.endArray();
  if (times) {
    out.key("time");
    out.beginArray();
    for (double t : *times) out.number(t);
    out.endArray();
  }
  out.key("exact");
  out.boolean(exact);
  out.endObject();
}

}  // namespace

// The pointer to the wall times points into `series` and is used only during this call.
void writeSeries(json::Writer& out, std::string_view key, const catalogue::SeriesPoints& series) {
  writeSeriesShape(out, key, series.count, series.steps, series.values, series.times ? &*series.times : nullptr,
                   series.exact);
}

void writeSeries(json::Writer& out, std::string_view key, const catalogue::Series& series) {
  writeSeriesShape(out, key, series.count, series.x, series.y, nullptr, series.exact);
}

// The parameters are all checked before a session is opened, so a bad query never reaches the
// store. The answer is built in memory and sent only after the last read, so a failure halfway
// through gives an error answer and not a cut-off object.
void getSeries(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  ApiResult<SeriesQuery> query = readSeriesQuery(r.rawQuery);
  if (!query.ok()) {
    writeFailure(w, query.failure());
    return;
  }
  ApiResult<std::vector<std::string>> ids = idListParam(r.rawQuery, kMaxSeriesRuns);
  if (!ids.ok()) {
    writeFailure(w, ids.failure());
    return;
  }
  std::optional<std::string> key = queryParam(r.rawQuery, "key");
  if (!key || key->empty()) {
    http::writeError(w, "key: missing", 400);
    return;
  }
  sql::Session session = cat.store.session();
  // One read transaction: every series is of the same moment.
  if (base::Result<sql::Executed> begun = session.execute("BEGIN"); !begun.ok()) {
    writeRecordFailure(w, begun.failure(), "Read series error:", kReadFailed);
    return;
  }
  json::Writer out;
  out.beginObject();
  // Holds the ids the store returned, not the texts of the query, so two spellings that find the
  // same row count as one run.
  std::vector<int64_t> seen;
  base::Status read;
  for (const std::string& idStr : *ids) {
    int64_t id = 0;
    base::Result<sql::Found> found = session.queryRow("SELECT id FROM simulations WHERE id = ?", {idStr}, {&id});
    if (!found.ok()) {
      // Leaves the loop instead of returning: the COMMIT below must still end the transaction on
      // this session. The failure is kept in `read` and answered after that.
      read = found.failure();
      break;
    }
    // An unknown id, or one named twice, is left out.
    if (*found == sql::Found::NoRow || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    // Noted before the series is read, so a repeated id is skipped even if its first mention had
    // no series to show.
    seen.push_back(id);
    base::Result<std::optional<catalogue::SeriesPoints>> series =
        catalogue::readSeries(session, id, *key, query->from, query->to, query->points, query->withTimes);
    if (!series.ok()) {
      read = series.failure();
      break;
    }
    // A run without this metric gets no member: with ids=3,5 where only 5 has the key, the answer
    // is {"5":{...}}.
    if (!*series) continue;
    out.key(std::to_string(id));
    writeSeries(out, *key, **series);
  }
  out.endObject();
  // Not examined: a read transaction has nothing to commit.
  (void)session.execute("COMMIT");
  if (!read.ok()) {
    writeRecordFailure(w, read.failure(), "Read series error:", kReadFailed);
    return;
  }
  writeRecordJson(w, r, out);
}

}  // namespace server::api
