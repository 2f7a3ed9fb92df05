#include "server/catalogue/result_table.h"

#include "server/catalogue/fault.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/catalogue/catalogue_entries.h"
#include "server/catalogue/file_handle.h"
#include "server/catalogue/result_file_cache.h"
#include "server/catalogue/run_path.h"
#include "server/catalogue/simulation_dir.h"

namespace server::catalogue {
namespace {

// Reads of a file that keeps changing while it is read.
constexpr int kReadTries = 3;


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

// What a series of y against x needs of the open file: the kept summary
// when there is one, else a lighter pass counting only x's figures, not
// kept (the series itself is); nothing when the file changed meanwhile.
base::Result<std::shared_ptr<const table::TableSummary>> seriesSummaryOf(int fd, const FileIdentity& file,
                                                                         const std::string& x, const std::string& y) {
  if (auto kept = ResultFileCache::shared().find<table::TableSummary>(file, "table")) return kept;
  base::Result<table::TableSummary> read = table::summarizeForSeries(fd, file.size, x, y, {});
  if (!read) return tableError(read.failure());
  base::Result<FileIdentity> after = identityNow(fd);
  if (!after) return after.failure();
  if (!(*after == file)) return std::shared_ptr<const table::TableSummary>();
  return std::make_shared<const table::TableSummary>(std::move(*read));
}

base::Failure changedWhileRead() { return base::fail("Error reading table: the file kept changing while it was read", kChangedWhileRead); }

struct Buckets : table::PointSink {
  explicit Buckets(SeriesBuckets b) : buckets(std::move(b)) {}
  void add(double x, double y) override { buckets.add(x, y); }
  SeriesBuckets buckets;
};

base::Result<std::shared_ptr<const Series>> seriesOf(int fd, const table::TableSummary& summary, int xColumn,
                                                     int yColumn, size_t points) {
  double xMin = 1, xMax = double(summary.rows);
  if (xColumn >= 0) {
    xMin = summary.columns[size_t(xColumn)].min;
    xMax = summary.columns[size_t(xColumn)].max;
  }
  std::vector<Buckets> parts(summary.pieces.size(), Buckets(SeriesBuckets(xMin, xMax, points)));
  std::vector<table::PointSink*> sinks;
  for (Buckets& part : parts) sinks.push_back(&part);
  if (base::Status read = table::readPoints(fd, summary, xColumn, yColumn, sinks, {}); !read)
    return tableError(read.failure());
  for (size_t i = 1; i < parts.size(); ++i) parts[0].buckets.merge(parts[i].buckets);
  return std::make_shared<const Series>(parts.empty() ? SeriesBuckets(xMin, xMax, points).finish()
                                                      : parts[0].buckets.finish());
}

}  // namespace

base::Result<std::shared_ptr<const table::TableSummary>> readRunTable(const std::string& resultsRoot,
                                                                      const std::string& simName,
                                                                      const std::string& relPath) {
  base::Result<int> opened = openRunFile(resultsRoot, simName, relPath);
  if (!opened) return opened.failure();
  FileHandle file(*opened);
  for (int i = 0; i < kReadTries; ++i) {
    base::Result<FileIdentity> identity = identityNow(file.get());
    if (!identity) return identity.failure();
    base::Result<std::shared_ptr<const table::TableSummary>> summary = summaryOf(file.get(), *identity);
    if (!summary || *summary) return summary;
  }
  return changedWhileRead();
}

base::Result<std::shared_ptr<const Series>> readRunSeries(const std::string& resultsRoot, const std::string& simName,
                                                          const std::string& relPath, const std::string& x,
                                                          const std::string& y, size_t points) {
  base::Result<int> opened = openRunFile(resultsRoot, simName, relPath);
  if (!opened) return opened.failure();
  FileHandle file(*opened);
  ResultFileCache& cache = ResultFileCache::shared();
  std::string what = "series " + std::to_string(points) + " " + std::to_string(x.size()) + ":" + x + " " + y;
  for (int i = 0; i < kReadTries; ++i) {
    base::Result<FileIdentity> identity = identityNow(file.get());
    if (!identity) return identity.failure();
    if (auto kept = cache.find<Series>(*identity, what)) return kept;
    base::Result<std::shared_ptr<const table::TableSummary>> summary = seriesSummaryOf(file.get(), *identity, x, y);
    if (!summary) return summary.failure();
    if (!*summary) continue;
    int xColumn = x.empty() ? -1 : table::columnIndex(**summary, x);
    int yColumn = table::columnIndex(**summary, y);
    if (!x.empty() && xColumn < 0) return base::fail("Unknown column: " + x, kRefusedInput);
    if (yColumn < 0) return base::fail("Unknown column: " + y, kRefusedInput);
    base::Result<std::shared_ptr<const Series>> series = seriesOf(file.get(), **summary, xColumn, yColumn, points);
    if (!series) return series;
    base::Result<FileIdentity> after = identityNow(file.get());
    if (!after) return after.failure();
    if (!(*after == *identity)) continue;
    cache.keep(*identity, what, *series, sizeof(Series) + (*series)->x.size() * 2 * sizeof(double));
    return series;
  }
  return changedWhileRead();
}

}  // namespace server::catalogue
