// The parts of a series answer shared by GET .../ID/metrics/KEY and GET
// .../series: the query's range and point count, and the series object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/api/refusal.h"
#include "json/writer.h"
#include "server/catalogue/metric_series.h"
#include "server/catalogue/series_downsample.h"

namespace server::api {

inline constexpr int64_t kDefaultSeriesPoints = 1000;
inline constexpr int64_t kMaxSeriesPoints = 10000;

struct SeriesQuery {
  int64_t from = 0, to = 0;
  std::size_t points = kDefaultSeriesPoints;
  bool withTimes = false;  // x=time: the points' wall times beside their steps
};

// points=N (1 to 10,000), from=S and to=S (inclusive steps), x=step or
// x=time; 400 naming the parameter when one isn't a whole number in range
// or x is neither.
ApiResult<SeriesQuery> readSeriesQuery(std::string_view rawQuery);

// {"key","count","step":[...],"value":[...],"exact":bool}: a metric's
// series (steps are whole numbers) and a result table's (x any number)
// go out in this one shape; a metric's wall times, when asked for, as
// "time":[...] after the values.
void writeSeries(json::Writer& out, std::string_view key, const catalogue::SeriesPoints& series);
void writeSeries(json::Writer& out, std::string_view key, const catalogue::Series& series);

}  // namespace server::api
