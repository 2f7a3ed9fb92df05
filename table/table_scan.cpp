#include "table/table_scan.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "table/cell_number.h"

namespace table {
namespace {

// Bytes read at a time into a piece's buffer, which also holds the start
// of one record at most as long as the limit.
constexpr size_t kReadBytes = 256 * 1024;
// Pieces below this size aren't worth a thread of their own.
constexpr int64_t kMinPieceBytes = 4 << 20;
constexpr unsigned kMaxThreads = 8;
// Records of the head compared to choose the delimiter.
constexpr size_t kSniffRecords = 20;
constexpr char kCandidates[] = {',', ';', '\t'};

base::Failure readFailed(int err) { return base::fail(std::string("read: ") + std::strerror(err), err); }

ssize_t preadSome(int fd, char* buf, size_t n, int64_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, off_t(at));
    if (got >= 0 || errno != EINTR) return got;
  }
}

base::Status refuseBinary(const char* data, size_t n, int64_t offset) {
  const void* nul = std::memchr(data, 0, n);
  if (!nul) return {};
  int64_t at = offset + (static_cast<const char*>(nul) - data);
  return base::fail("a binary file (a NUL byte at byte " + std::to_string(at) + ")", kBadContent);
}

// Splits the records of [begin, end) through one buffer.
base::Status splitRange(int fd, int64_t begin, int64_t end, RecordSplitter& splitter, const Limits& limits,
                        const RecordVisitor& visit) {
  const size_t capacity = limits.maxRecordBytes + kReadBytes;
  std::unique_ptr<char[]> buf(new char[capacity]);
  size_t held = 0;
  int64_t heldAt = begin, readAt = begin;
  for (;;) {
    size_t want = size_t(std::min<int64_t>(int64_t(std::min(kReadBytes, capacity - held)), end - readAt));
    ssize_t got = want > 0 ? preadSome(fd, buf.get() + held, want, readAt) : 0;
    if (got < 0) return readFailed(errno);
    if (base::Status text = refuseBinary(buf.get() + held, size_t(got), readAt); !text) return text;
    held += size_t(got);
    readAt += got;
    bool atEnd = readAt >= end || got == 0;  // a file that shrank ends early
    base::Result<size_t> used = splitter.split(std::string_view(buf.get(), held), heldAt, atEnd, visit);
    if (!used) return used.failure();
    if (atEnd) return {};
    std::memmove(buf.get(), buf.get() + *used, held - *used);
    held -= *used;
    heldAt += int64_t(*used);
  }
}

// Runs work(i) for i < count, each on a thread of its own where one can be
// had, else in turn on this one.
void runSideBySide(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error&) {
      work(i);
    }
  }
  work(0);
  for (std::thread& t : threads) t.join();
}

struct Layout {
  char delimiter = ',';
  bool header = false;
  std::vector<std::string> names;
  int64_t dataBegin = 0;  // past the byte order mark and the header row
};

bool isEmptyCell(std::string_view cell) { return cell.find_first_not_of(" \t") == std::string_view::npos; }

// The delimiter whose fields per record agree over the most of the head's
// first records, with more than one field; "," when none gives two.
char sniffDelimiter(std::string_view head, bool wholeFile, const Limits& limits) {
  char best = ',';
  size_t bestAgreeing = 0, bestFields = 1;
  for (char candidate : kCandidates) {
    RecordSplitter splitter(candidate, limits);
    std::vector<size_t> counts;
    auto count = [&](Fields fields) {
      counts.push_back(fields.size());
      return counts.size() < kSniffRecords;
    };
    if (!splitter.split(head, 0, wholeFile, count).ok() || counts.empty() || counts[0] < 2) continue;
    size_t agreeing = size_t(std::count(counts.begin(), counts.end(), counts[0]));
    if (agreeing > bestAgreeing || (agreeing == bestAgreeing && counts[0] > bestFields)) {
      best = candidate;
      bestAgreeing = agreeing;
      bestFields = counts[0];
    }
  }
  return best;
}

// A first record of numbers (empty cells aside) is data; any other names
// the columns.
base::Result<Layout> readLayout(int fd, int64_t size, const Limits& limits) {
  Layout layout;
  size_t headSize = size_t(std::min<int64_t>(size, int64_t(limits.maxRecordBytes + 64 * 1024)));
  std::string head(headSize, '\0');
  ssize_t got = preadSome(fd, head.data(), headSize, 0);
  if (got < 0) return readFailed(errno);
  head.resize(size_t(got));
  if (base::Status text = refuseBinary(head.data(), head.size(), 0); !text) return text.failure();
  bool wholeFile = int64_t(head.size()) >= size;
  std::string_view rest(head);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
    rest.remove_prefix(3);
    layout.dataBegin = 3;
  }
  layout.delimiter = sniffDelimiter(rest, wholeFile, limits);
  RecordSplitter splitter(layout.delimiter, limits);
  std::vector<std::string> first;
  auto takeFirst = [&](Fields fields) {
    first.assign(fields.begin(), fields.end());
    return false;
  };
  base::Result<size_t> used = splitter.split(rest, layout.dataBegin, wholeFile, takeFirst);
  if (!used) return used.failure();
  bool anyNumber = false, allNumbers = true;
  for (const std::string& cell : first) {
    if (cellNumber(cell)) anyNumber = true;
    else if (!isEmptyCell(cell)) allNumbers = false;
  }
  layout.header = !first.empty() && !(anyNumber && allNumbers);
  if (layout.header) {
    layout.names = std::move(first);
    layout.dataBegin += int64_t(*used);
  }
  return layout;
}

// Where a record starts at or after `at`: just past the next line feed.
base::Result<int64_t> recordStartFrom(int fd, int64_t at, int64_t end) {
  char buf[64 * 1024];
  for (int64_t pos = at - 1; pos < end;) {
    ssize_t got = preadSome(fd, buf, size_t(std::min<int64_t>(sizeof buf, end - pos)), pos);
    if (got < 0) return readFailed(errno);
    if (got == 0) break;
    if (const void* feed = std::memchr(buf, '\n', size_t(got)))
      return pos + (static_cast<const char*>(feed) - buf) + 1;
    pos += got;
  }
  return end;
}

// The CPUs this process may run on (fewer than the machine's when it is
// pinned): more pieces than those only queue behind each other.
unsigned usableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

base::Result<std::vector<Piece>> cutIntoPieces(int fd, int64_t begin, int64_t end) {
  int64_t length = end - begin;
  unsigned threads = std::clamp(usableCpus(), 1u, kMaxThreads);
  int64_t count = std::clamp<int64_t>(length / kMinPieceBytes, 1, threads);
  std::vector<Piece> pieces{{begin, end, 0}};
  for (int64_t i = 1; i < count; ++i) {
    base::Result<int64_t> start = recordStartFrom(fd, begin + length * i / count, end);
    if (!start) return start.failure();
    if (*start <= pieces.back().begin || *start >= end) continue;
    pieces.back().end = *start;
    pieces.push_back({*start, end, 0});
  }
  return pieces;
}

// Each on a cache line of its own: the threads of the pieces write theirs
// at every row.
struct alignas(64) PieceSummary {
  std::vector<ColumnSummary> columns;
  uint64_t rows = 0;
  size_t width = 0;  // fields of its widest record, as far as they were split
  bool sawQuote = false;
  base::Status status;
};

void countNumber(ColumnSummary& column, double number) {
  column.min = column.numbers == 0 ? number : std::min(column.min, number);
  column.max = column.numbers == 0 ? number : std::max(column.max, number);
  ++column.numbers;
  ++column.nonEmpty;
}

void summarizeCell(ColumnSummary& column, std::string_view cell) {
  if (cell.empty()) return;
  if (std::optional<double> number = cellNumber(cell)) countNumber(column, *number);
  else if (!isEmptyCell(cell)) ++column.nonEmpty;
}

void mergeColumn(ColumnSummary& into, const ColumnSummary& from) {
  if (from.numbers > 0) {
    into.min = into.numbers == 0 ? from.min : std::min(into.min, from.min);
    into.max = into.numbers == 0 ? from.max : std::max(into.max, from.max);
  }
  into.numbers += from.numbers;
  into.nonEmpty += from.nonEmpty;
}

// Splits each piece's records on a thread of its own, handing them to the
// visitor made for that piece; `fieldsWanted` as splitOnlyFirst takes it.
using PieceVisitorFor = std::function<RecordVisitor(size_t piece, PieceSummary& summary, const RecordSplitter& splitter)>;

std::vector<PieceSummary> readPieces(int fd, const std::vector<Piece>& pieces, char delimiter, const Limits& limits,
                                     size_t fieldsWanted, const PieceVisitorFor& visitorFor) {
  std::vector<PieceSummary> summaries(pieces.size());
  runSideBySide(pieces.size(), [&](size_t i) {
    PieceSummary& s = summaries[i];
    RecordSplitter splitter(delimiter, limits);
    splitter.splitOnlyFirst(fieldsWanted);
    s.status = splitRange(fd, pieces[i].begin, pieces[i].end, splitter, limits, visitorFor(i, s, splitter));
    s.sawQuote = splitter.sawQuote();
  });
  return summaries;
}

// Reads the pieces as one pass wants them.
using PiecesReader = std::function<std::vector<PieceSummary>(const std::vector<Piece>&)>;

// Cuts the data rows into pieces, reads them, and puts the summaries of
// the pieces together.
base::Result<TableSummary> summarizeWithLayout(int fd, int64_t size, const Layout& layout, const PiecesReader& read) {
  int64_t end = std::max(size, layout.dataBegin);
  base::Result<std::vector<Piece>> pieces = cutIntoPieces(fd, layout.dataBegin, end);
  if (!pieces) return pieces.failure();
  std::vector<PieceSummary> parts = read(*pieces);
  bool quoted = std::any_of(parts.begin(), parts.end(), [](const PieceSummary& p) { return p.sawQuote; });
  if (quoted && pieces->size() > 1) {
    // A line break may lie inside a quoted field: the cuts may be wrong.
    *pieces = {{layout.dataBegin, end, 0}};
    parts = read(*pieces);
  }
  TableSummary summary;
  summary.delimiter = layout.delimiter;
  summary.header = layout.header;
  summary.columns.resize(layout.names.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].status) return parts[i].status.failure();
    (*pieces)[i].rowsBefore = summary.rows;
    summary.rows += parts[i].rows;
    if (parts[i].width > summary.columns.size()) summary.columns.resize(parts[i].width);
    size_t merged = std::min(parts[i].columns.size(), summary.columns.size());
    for (size_t j = 0; j < merged; ++j) mergeColumn(summary.columns[j], parts[i].columns[j]);
  }
  for (size_t j = 0; j < summary.columns.size(); ++j) {
    bool named = j < layout.names.size() && !layout.names[j].empty();
    summary.columns[j].name = named ? layout.names[j] : std::to_string(j + 1);
  }
  summary.pieces = std::move(*pieces);
  return summary;
}

// The index of the column of that name a row may have, or -1: the first of
// the header's, else "k" of a column beyond the header (as summarizeTable
// names them).
int possibleColumnIndex(const Layout& layout, std::string_view name, const Limits& limits) {
  for (size_t j = 0; j < layout.names.size(); ++j) {
    std::string own = layout.names[j].empty() ? std::to_string(j + 1) : layout.names[j];
    if (own == name) return int(j);
  }
  size_t k = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), k);
  bool numeral = err == std::errc() && end == name.data() + name.size() && name.front() != '0';
  if (!numeral || k <= layout.names.size() || k > limits.maxColumns) return -1;
  return int(k - 1);
}

std::optional<double> cellAt(Fields fields, int column) {
  return size_t(column) < fields.size() ? cellNumber(fields[size_t(column)]) : std::nullopt;
}

}  // namespace

base::Result<TableSummary> summarizeTable(int fd, int64_t size, const Limits& limits) {
  base::Result<Layout> layout = readLayout(fd, size, limits);
  if (!layout) return layout.failure();
  auto everyColumn = [&](const std::vector<Piece>& pieces) {
    return readPieces(fd, pieces, layout->delimiter, limits, SIZE_MAX, [](size_t, PieceSummary& s, const RecordSplitter&) {
      return [&s](Fields fields) {
        ++s.rows;
        if (fields.size() > s.columns.size()) {
          s.columns.resize(fields.size());
          s.width = fields.size();
        }
        for (size_t j = 0; j < fields.size(); ++j) summarizeCell(s.columns[j], fields[j]);
        return true;
      };
    });
  };
  return summarizeWithLayout(fd, size, *layout, everyColumn);
}

int columnIndex(const TableSummary& summary, std::string_view name) {
  for (size_t i = 0; i < summary.columns.size(); ++i)
    if (summary.columns[i].name == name) return int(i);
  return -1;
}

base::Status readPoints(int fd, char delimiter, std::span<const Piece> pieces, const PointColumns& columns,
                        std::span<PointSink* const> sinks, const Limits& limits) {
  std::vector<base::Status> results(pieces.size());
  runSideBySide(std::min(sinks.size(), pieces.size()), [&](size_t i) {
    const Piece& piece = pieces[i];
    RecordSplitter splitter(delimiter, limits);
    splitter.splitOnlyFirst(size_t(std::max(columns.x, columns.y)) + 1);
    uint64_t row = piece.rowsBefore;
    auto visit = [&](Fields fields) {
      ++row;
      std::optional<double> x = columns.x < 0 ? std::optional<double>(double(row)) : cellAt(fields, columns.x);
      if (!x || !columns.range.holds(*x)) return true;
      if (std::optional<double> y = cellAt(fields, columns.y)) sinks[i]->add({*x, *y, row, splitter.recordBegin()});
      return true;
    };
    results[i] = splitRange(fd, piece.begin, piece.end, splitter, limits, visit);
  });
  for (base::Status& result : results)
    if (!result) return result;
  return {};
}

base::Result<std::optional<TableSummary>> readSeriesInOnePass(int fd, int64_t size, std::string_view x,
                                                             std::string_view y, const XRange& range,
                                                             const SinksFor& sinksFor, const Limits& limits) {
  base::Result<Layout> layout = readLayout(fd, size, limits);
  if (!layout) return layout.failure();
  int xColumn = x.empty() ? -1 : possibleColumnIndex(*layout, x, limits);
  int yColumn = y.empty() ? -1 : possibleColumnIndex(*layout, y, limits);
  if ((!x.empty() && xColumn < 0) || yColumn < 0) return std::optional<TableSummary>();
  auto pointsOf = [&](const std::vector<Piece>& pieces) {
    std::vector<PointSink*> sinks = sinksFor(pieces.size());
    size_t wanted = size_t(std::max(xColumn, yColumn)) + 1;
    return readPieces(fd, pieces, layout->delimiter, limits, wanted,
                      [&](size_t i, PieceSummary& s, const RecordSplitter& splitter) -> RecordVisitor {
                        s.columns.resize(wanted);
                        PointSink* sink = sinks[i];
                        ColumnSummary* xSummary = xColumn < 0 ? nullptr : &s.columns[size_t(xColumn)];
                        return [&s, &splitter, sink, xSummary, xColumn, yColumn, range](Fields fields) {
                          uint64_t row = ++s.rows;
                          if (fields.size() > s.width) s.width = fields.size();
                          std::optional<double> xValue;
                          if (!xSummary) {
                            xValue = double(row);
                          } else if ((xValue = cellAt(fields, xColumn)) && range.holds(*xValue)) {
                            countNumber(*xSummary, *xValue);
                          } else {
                            return true;
                          }
                          if (std::optional<double> yValue = cellAt(fields, yColumn))
                            sink->add({*xValue, *yValue, row, splitter.recordBegin()});
                          return true;
                        };
                      });
  };
  base::Result<TableSummary> summary = summarizeWithLayout(fd, size, *layout, pointsOf);
  if (!summary) return summary.failure();
  return std::optional<TableSummary>(std::move(*summary));
}

}  // namespace table
