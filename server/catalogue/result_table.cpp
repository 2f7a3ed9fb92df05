#include "server/catalogue/result_table.h"

#include "server/catalogue/fault.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "server/catalogue/catalogue_entries.h"
#include "server/catalogue/file_handle.h"
#include "server/catalogue/result_file_cache.h"
#include "server/catalogue/result_table_blocks.h"
#include "server/catalogue/run_path.h"
#include "server/catalogue/simulation_dir.h"

namespace server::catalogue {
namespace {

// Reads of a file that keeps changing while it is read.
constexpr int kReadTries = 3;
// How old a file's last change must be before it is read: more than a
// tick of the file system's clock.
constexpr int64_t kSettleNs = 12'000'000;


base::Failure notARegularFile(const std::string& relPath) {
  return base::fail("Not a regular file inside the run's directory: " + relPath, kRefusedInput);
}

base::Failure tableError(const base::Failure& failure) {
  return base::fail("Error reading table: " + failure.text, failure.code == table::kBadContent ? kRefusedInput : failure.code);
}

// Opens the file, following links only while they stay inside the
// results root, as the files route does.
base::Result<int> openRunFile(const std::string& resultsRoot, const std::string& simName, const std::string& relPath) {
  if (base::Result<std::vector<std::string>> segments = runPathSegments(relPath); !segments) return segments.failure();
  std::string path = simulationDir(resultsRoot, simName) + "/" + relPath;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return notARegularFile(relPath);
  int fd = openInsideResults(resultsRoot, real.get());
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
  if (fd >= 0) ::close(fd);
  return notARegularFile(relPath);
}

base::Result<FileIdentity> identityNow(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::fail("Error reading table: fstat failed", errno);
  return identityOf(st);
}

int64_t nowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The file's identity once its last change is at least kSettleNs old,
// waiting once for that; nothing when it is still changing then. The file
// system stamps a change with a coarse clock, one tick (up to 10 ms) behind:
// a write within the tick of the one before leaves the modification time
// as it was (and, in place, the size), so a read meanwhile would look
// whole, and be kept as the file's. Past the margin, any write moves it.
base::Result<std::optional<FileIdentity>> settledIdentity(int fd) {
  for (int wait = 0;; ++wait) {
    int64_t now = nowNs();
    base::Result<FileIdentity> identity = identityNow(fd);
    if (!identity) return identity.failure();
    int64_t settlesIn = identity->modifiedNs + kSettleNs - now;
    if (settlesIn <= 0) return std::optional<FileIdentity>(*identity);
    if (wait == 1) return std::optional<FileIdentity>();
    ::usleep(useconds_t(std::min(settlesIn, kSettleNs) / 1000 + 1));
  }
}

// Reads (or finds kept) the summary of the open file, whose identity is
// `file` at the start; nothing when it changed meanwhile.
base::Result<std::shared_ptr<const table::TableSummary>> summaryOf(int fd, const FileIdentity& file) {
  ResultFileCache& cache = ResultFileCache::shared();
  if (auto kept = cache.find<table::TableSummary>(file, "table")) return kept;
  base::Result<table::TableSummary> read = table::summarizeTable(fd, file.size, {});
  if (!read) return tableError(read.failure());
  auto summary = std::make_shared<const table::TableSummary>(std::move(*read));
  base::Result<FileIdentity> after = identityNow(fd);
  if (!after) return after.failure();
  if (!(*after == file)) return std::shared_ptr<const table::TableSummary>();
  size_t bytes = sizeof(table::TableSummary) + summary->pieces.size() * sizeof(table::Piece);
  for (const table::ColumnSummary& c : summary->columns) bytes += sizeof c + c.name.size();
  cache.keep(file, "table", summary, bytes);
  return summary;
}

base::Failure changedWhileRead() { return base::fail("Error reading table: the file kept changing while it was read", kChangedWhileRead); }

// The buckets of a series over the x its rows span within the range: their
// row numbers, or the x column's figures (counted within the range).
SeriesBuckets bucketsOver(const table::TableSummary& summary, const table::PointColumns& columns, size_t points) {
  if (columns.x >= 0) {
    const table::ColumnSummary& x = summary.columns[size_t(columns.x)];
    return SeriesBuckets(x.min, x.max, points);
  }
  double first = std::max(1.0, std::ceil(columns.range.from));
  double last = std::min(double(summary.rows), std::floor(columns.range.to));
  return SeriesBuckets(first, last, points);
}

struct Buckets : table::PointSink {
  explicit Buckets(SeriesBuckets b) : buckets(std::move(b)) {}
  void add(const table::PointAt& p) override { buckets.add(p.x, p.y); }
  SeriesBuckets buckets;
};

// The series by a pass of its own over the pieces of `summary`, each into
// buckets of its own, merged in order.
base::Result<Series> seriesByPointsPass(int fd, const table::TableSummary& summary, const table::PointColumns& columns,
                                        size_t points) {
  std::vector<Buckets> parts(summary.pieces.size(), Buckets(bucketsOver(summary, columns, points)));
  std::vector<table::PointSink*> sinks;
  for (Buckets& part : parts) sinks.push_back(&part);
  if (base::Status read = table::readPoints(fd, summary.delimiter, summary.pieces, columns, sinks, {}); !read)
    return tableError(read.failure());
  if (parts.empty()) return bucketsOver(summary, columns, points).finish();
  for (size_t i = 1; i < parts.size(); ++i) parts[0].buckets.merge(parts[i].buckets);
  return parts[0].buckets.finish();
}

base::Failure unknownColumn(const std::string& name) { return base::fail("Unknown column: " + name, kRefusedInput); }

// The series of the open file, whose identity is `file` at the start: one
// pass keeps blocks of rows, thinned once the rows are counted; only an x
// column out of order needs a second pass. Nothing when the file changed
// meanwhile.
base::Result<std::shared_ptr<const Series>> seriesOf(int fd, const FileIdentity& file, const SeriesWanted& wanted) {
  std::vector<RowBlocks> pieces;
  auto sinksFor = [&pieces](size_t count) {
    pieces.assign(count, RowBlocks());
    std::vector<table::PointSink*> sinks;
    for (RowBlocks& piece : pieces) sinks.push_back(&piece);
    return sinks;
  };
  auto pass = table::readSeriesInOnePass(fd, file.size, wanted.x, wanted.y, wanted.range, sinksFor, {});
  if (!pass) return tableError(pass.failure());
  if (!*pass) {
    // A name no row can have: the file's own faults come first, as the
    // summary gives them.
    base::Result<std::shared_ptr<const table::TableSummary>> summary = summaryOf(fd, file);
    if (!summary) return summary.failure();
    if (!*summary) return std::shared_ptr<const Series>();
    bool xKnown = wanted.x.empty() || table::columnIndex(**summary, wanted.x) >= 0;
    return unknownColumn(xKnown ? wanted.y : wanted.x);
  }
  const table::TableSummary& summary = **pass;
  table::PointColumns columns{-1, table::columnIndex(summary, wanted.y), wanted.range};
  if (!wanted.x.empty() && (columns.x = table::columnIndex(summary, wanted.x)) < 0) return unknownColumn(wanted.x);
  if (columns.y < 0) return unknownColumn(wanted.y);
  Series series;
  if (columns.x < 0 || blocksInXOrder(pieces)) {
    SeriesBuckets buckets = bucketsOver(summary, columns, wanted.points);
    if (base::Status read = addRowBlocks(fd, summary, columns, pieces, buckets); !read) return tableError(read.failure());
    series = buckets.finish();
  } else {
    base::Result<Series> read = seriesByPointsPass(fd, summary, columns, wanted.points);
    if (!read) return read.failure();
    series = std::move(*read);
  }
  base::Result<FileIdentity> after = identityNow(fd);
  if (!after) return after.failure();
  if (!(*after == file)) return std::shared_ptr<const Series>();
  return std::make_shared<const Series>(std::move(series));
}

// The cache's name of a series: every part of the request, numbers exact.
std::string seriesKey(const SeriesWanted& wanted) {
  auto exact = [](double v) {
    char text[32];
    auto [end, err] = std::to_chars(text, text + sizeof text, v);
    return err == std::errc() ? std::string(text, end) : std::string("?");
  };
  return "series " + std::to_string(wanted.points) + " " + exact(wanted.range.from) + " " + exact(wanted.range.to) +
         " " + std::to_string(wanted.x.size()) + ":" + wanted.x + " " + wanted.y;
}

}  // namespace

base::Result<std::shared_ptr<const table::TableSummary>> readRunTable(const std::string& resultsRoot,
                                                                      const std::string& simName,
                                                                      const std::string& relPath) {
  base::Result<int> opened = openRunFile(resultsRoot, simName, relPath);
  if (!opened) return opened.failure();
  FileHandle file(*opened);
  for (int i = 0; i < kReadTries; ++i) {
    base::Result<std::optional<FileIdentity>> identity = settledIdentity(file.get());
    if (!identity) return identity.failure();
    if (!*identity) continue;
    base::Result<std::shared_ptr<const table::TableSummary>> summary = summaryOf(file.get(), **identity);
    if (!summary || *summary) return summary;
  }
  return changedWhileRead();
}

base::Result<std::shared_ptr<const Series>> readRunSeries(const std::string& resultsRoot, const std::string& simName,
                                                          const std::string& relPath, const SeriesWanted& wanted) {
  base::Result<int> opened = openRunFile(resultsRoot, simName, relPath);
  if (!opened) return opened.failure();
  FileHandle file(*opened);
  ResultFileCache& cache = ResultFileCache::shared();
  std::string what = seriesKey(wanted);
  for (int i = 0; i < kReadTries; ++i) {
    base::Result<std::optional<FileIdentity>> identity = settledIdentity(file.get());
    if (!identity) return identity.failure();
    if (!*identity) continue;
    if (auto kept = cache.find<Series>(**identity, what)) return kept;
    base::Result<std::shared_ptr<const Series>> series = seriesOf(file.get(), **identity, wanted);
    if (!series || !*series) {
      if (!series) return series;
      continue;
    }
    cache.keep(**identity, what, *series, sizeof(Series) + (*series)->x.size() * 2 * sizeof(double));
    return series;
  }
  return changedWhileRead();
}

}  // namespace server::catalogue
