// A run's CSV or TSV result file read as a table: the summary of its
// columns, and a pair of its columns as a series. Both are read on the
// calling thread (and threads of their own), never on an event loop, and
// kept in the shared result file cache, so the same file unchanged is read
// once. A file that changes while it is read is read again, so what comes
// back is all of one version.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "server/catalogue/series_downsample.h"
#include "table/table_scan.h"

namespace server::catalogue {

// The file at `relPath` (checked by runPathSegments) below the directory of
// `simName`. Fails with 400 and a text naming the cause: a path breaking
// the rules, no regular file inside the results root, a binary file, a
// line over 1 MiB, more than 10,000 columns; 500 when a read fails.
base::Result<std::shared_ptr<const table::TableSummary>> readRunTable(const std::string& resultsRoot,
                                                                      const std::string& simName,
                                                                      const std::string& relPath);

// Column `y` against column `x` (empty: the row number), only the rows
// with x in `range`, thinned to `points` over the x those rows span.
struct SeriesWanted {
  std::string x, y;
  table::XRange range;
  size_t points = 1000;
};

// That series of the file. Fails as readRunTable, and with 400 "Unknown
// column: NAME".
base::Result<std::shared_ptr<const Series>> readRunSeries(const std::string& resultsRoot, const std::string& simName,
                                                          const std::string& relPath, const SeriesWanted& wanted);

}  // namespace server::catalogue
