// GET /api/catalogue/ID/table/PATH: a run's CSV or TSV result file as its
// columns, or with ?x=&y=&points=&from=&to= one pair of them as a series
// (from and to bounding x); and
// GET /api/catalogue/table?ids=&path=&x=&y=&points=, the same series of up
// to 64 runs at once. The reading itself is the domain's
// (server/catalogue/result_table.h); here are the queries and the answers.
#include <charconv>
#include <cmath>
#include <optional>

#include "http/error_answer.h"
#include "json/writer.h"
#include "server/api/answers.h"
#include "server/api/series_answer.h"
#include "server/api/catalogue_routes.h"
#include "server/api/query_text.h"
#include "server/catalogue/result_table.h"

namespace server::api {
namespace {

constexpr size_t kDefaultPoints = 1000;
constexpr size_t kMaxPoints = 10000;
constexpr size_t kMaxRuns = 64;


// No `points` gives kDefaultPoints, but one that is present must be a number to its last
// character: "50x" stops at the x and is refused, as are an empty text, "-1", "0" and "10001". A
// number too large for size_t is refused through `err`.
ApiResult<size_t> pointsOf(const std::string& rawQuery) {
  std::optional<std::string> text = queryValue(rawQuery, "points");
  if (!text) return kDefaultPoints;
  size_t points = 0;
  auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), points);
  if (err != std::errc() || end != text->data() + text->size() || points < 1 || points > kMaxPoints)
    return refuse(Refused::BadRequest, "Invalid points: a whole number from 1 to " + std::to_string(kMaxPoints));
  return points;
}

// An inclusive bound on x, when the query gives one: a finite number.
ApiResult<std::optional<double>> boundOf(const std::string& rawQuery, const char* name) {
  std::optional<std::string> text = queryValue(rawQuery, name);
  // Two layers: the outer result tells a refused text from a good one, the inner optional whether
  // there is a bound at all.
  if (!text) return std::optional<double>();
  double bound = 0;
  auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), bound);
  // from_chars also reads "inf" and "nan" as doubles, so finiteness is tested apart.
  if (text->empty() || err != std::errc() || end != text->data() + text->size() || !std::isfinite(bound))
    return refuse(Refused::BadRequest, std::string("Invalid ") + name + ": a number");
  return std::optional<double>(bound);
}

// The checks run in the order y, points, from, to, and the first fault is the one answered. Only y
// is required; a missing x becomes an empty name, which is passed on to the reading.
ApiResult<catalogue::SeriesWanted> seriesQueryOf(const std::string& rawQuery) {
  catalogue::SeriesWanted q;
  std::optional<std::string> y = queryValue(rawQuery, "y");
  if (!y || y->empty()) return refuse(Refused::BadRequest, "Missing y: the column to read");
  q.y = std::move(*y);
  q.x = queryValue(rawQuery, "x").value_or("");
  ApiResult<size_t> points = pointsOf(rawQuery);
  if (!points) return points.failure();
  q.points = *points;
  ApiResult<std::optional<double>> from = boundOf(rawQuery, "from");
  if (!from) return from.failure();
  ApiResult<std::optional<double>> to = boundOf(rawQuery, "to");
  if (!to) return to.failure();
  // The first star opens the result, the second the optional. Without a bound the range keeps its
  // default on that side.
  if (*from) q.range.from = **from;
  if (*to) q.range.to = **to;
  return q;
}

// `present` is false for a column without a single number: its min and max mean nothing then, and
// null keeps them from being taken for values.
void writeNumberOrNull(json::Writer& out, bool present, double v) {
  if (present) out.number(v);
  else out.null();
}

void writeSummary(http::ResponseWriter& w, const table::TableSummary& summary) {
  json::Writer out;
  out.beginObject();
  out.key("columns");
  out.beginArray();
  for (const table::ColumnSummary& c : summary.columns) {
    out.beginObject();
    out.key("name");
    out.string(c.name);
    out.key("numeric");
    out.boolean(c.numeric());
    out.key("count");
    out.integer(int64_t(c.numbers));
    out.key("min");
    writeNumberOrNull(out, c.numbers > 0, c.min);
    out.key("max");
    writeNumberOrNull(out, c.numbers > 0, c.max);
    out.key("gaps");
    // Rows in which this column has no number: 10 rows with 7 numbers give 3 gaps. The subtraction
    // relies on `numbers` never exceeding `rows`.
    out.integer(int64_t(summary.rows - c.numbers));
    out.endObject();
  }
  out.endArray();
  out.key("rows");
  out.integer(int64_t(summary.rows));
  out.key("delimiter");
  out.string(std::string(1, summary.delimiter));
  out.endObject();
  writeJson(w, out);
}

// "1,2,3": each id as the item routes take it; more than kMaxRuns is a 400.
ApiResult<std::vector<std::string>> idsOf(const std::string& rawQuery) {
  std::vector<std::string> ids;
  std::string text = queryValue(rawQuery, "ids").value_or("");
  if (text.empty()) return refuse(Refused::BadRequest, "Missing ids");
  for (size_t from = 0;;) {
    size_t comma = text.find(',', from);
    // For the last id `comma` is npos, and substr cuts the oversized count at the end of the text.
    // "7,12" gives "7" from 0, then "12" from 2. An empty piece, as in "7,", is kept as an empty
    // id and left to the look-up.
    ids.push_back(text.substr(from, comma - from));
    // Tested inside the loop, so a long list is given up at id 65 instead of being split to its
    // end.
    if (ids.size() > kMaxRuns) return refuse(Refused::BadRequest, "More than " + std::to_string(kMaxRuns) + " ids");
    if (comma == std::string::npos) return ids;
    from = comma + 1;
  }
}

}  // namespace

void getSimulationTable(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  std::string prefix = "/api/catalogue/" + idStr + "/table/";
  // Empty when nothing follows the prefix; the length test also keeps substr from starting beyond
  // the end of the path.
  std::string relPath = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "";
  int64_t id = 0;
  std::string name;
  if (ApiStatus found = readCatalogueSimulation(cat, idStr, id, name); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  // Only a query with neither column asks for the summary. With x alone it goes on to the series,
  // where the missing y is answered with a 400.
  if (!queryValue(r.rawQuery, "y") && !queryValue(r.rawQuery, "x")) {
    auto summary = catalogue::readRunTable(cat.resultsRoot, name, relPath);
    if (!summary) writeFailure(w, catalogueFailure(summary.failure()));
    else writeSummary(w, **summary);
    return;
  }
  ApiResult<catalogue::SeriesWanted> q = seriesQueryOf(r.rawQuery);
  if (!q) {
    writeFailure(w, q.failure());
    return;
  }
  auto series = catalogue::readRunSeries(cat.resultsRoot, name, relPath, *q);
  if (!series) {
    writeFailure(w, catalogueFailure(series.failure()));
    return;
  }
  json::Writer out;
  writeSeries(out, q->y, **series);
  writeJson(w, out);
}

// Faults in the query refuse the whole request before a single run is looked up; after that, a run
// that fails only drops out. If all of them do, the answer is an empty object.
void getTables(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  ApiResult<std::vector<std::string>> ids = idsOf(r.rawQuery);
  if (!ids) {
    writeFailure(w, ids.failure());
    return;
  }
  std::string relPath = queryValue(r.rawQuery, "path").value_or("");
  if (relPath.empty()) {
    writeFailure(w, refuse(Refused::BadRequest, "Missing path: the file below each run's directory"));
    return;
  }
  ApiResult<catalogue::SeriesWanted> q = seriesQueryOf(r.rawQuery);
  if (!q) {
    writeFailure(w, q.failure());
    return;
  }
  // An unknown id, or a run whose file can't be read as that series, is
  // left out, as a run without a metric is left out of its series.
  json::Writer out;
  out.beginObject();
  std::vector<int64_t> answered;
  for (const std::string& idStr : *ids) {
    int64_t id = 0;
    std::string name;
    if (!readCatalogueSimulation(cat, idStr, id, name).ok()) continue;
    // Compared by the id read from the store, not by the text given, so a repeated run is neither
    // read again nor written under a duplicate key.
    if (std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
    auto series = catalogue::readRunSeries(cat.resultsRoot, name, relPath, *q);
    if (!series) continue;
    answered.push_back(id);
    // The key is written only once the series is there, since a key without a value would break
    // the JSON.
    out.key(std::to_string(id));
    writeSeries(out, q->y, **series);
  }
  out.endObject();
  writeJson(w, out);
}

}  // namespace server::api
