// A delimited result file read as columns: its layout guessed from its
// head (delimiter, header row, byte order mark), every column summarised in
// one pass, and a pair of columns read as points, in one pass of their own
// or after the summary when a column lies beyond the header. Every pass
// cuts the file at line breaks into pieces read side by side on threads of
// their own, each through one bounded buffer; a file whose records hold
// quotation marks (where a line break may lie inside a field) is read in
// one piece instead.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "table/delimited_records.h"

namespace table {

struct ColumnSummary {
  std::string name;
  uint64_t numbers = 0;   // cells holding a finite number
  uint64_t nonEmpty = 0;  // cells holding anything but blanks
  double min = 0;         // of the numbers, when there are any
  double max = 0;
  // Numbers, and at most 1% of the cells holding something are anything
  // else (text, "nan", "inf"), which count as gaps then.
  bool numeric() const { return numbers > 0 && (nonEmpty - numbers) * 100 <= nonEmpty; }
};

// A byte range of whole records, and how many data rows come before it.
struct Piece {
  int64_t begin = 0;
  int64_t end = 0;
  uint64_t rowsBefore = 0;
};

struct TableSummary {
  char delimiter = ',';
  bool header = false;
  // Named by the header row, else (and beyond it) "1", "2", ...
  std::vector<ColumnSummary> columns;
  uint64_t rows = 0;  // data rows: neither header, blank nor comment
  // How the data rows were cut for reading; a read of points cuts the same
  // file the same way, so each piece knows its first row number.
  std::vector<Piece> pieces;
};

// Summarises the `size` bytes of the open file. Fails with kBadContent on
// a binary file (a NUL byte) or a record over the limits, with the errno
// when a read fails.
base::Result<TableSummary> summarizeTable(int fd, int64_t size, const Limits& limits);

// The index of the first column of that name, or -1.
int columnIndex(const TableSummary& summary, std::string_view name);

// The rows of a series whose x lies in [from, to].
struct XRange {
  double from = -std::numeric_limits<double>::infinity();
  double to = std::numeric_limits<double>::infinity();
  bool holds(double x) const { return x >= from && x <= to; }
};

// One row where both columns of a series hold a number.
struct PointAt {
  double x = 0, y = 0;
  uint64_t row = 0;         // its piece's rowsBefore plus its place among the piece's data rows
  int64_t recordBegin = 0;  // where its record starts in the file
};

// Takes the points of one piece, in the order of its rows.
class PointSink {
 public:
  virtual ~PointSink() = default;
  virtual void add(const PointAt& point) = 0;
};

// Column `y` against column `x` (-1: the row number, the first data row
// being 1), only rows with x in `range`.
struct PointColumns {
  int x = -1;
  int y = 0;
  XRange range;
};

// Reads the points of those rows of each piece (of a file whose records
// are split by `delimiter`) to the sink of its piece (one sink per piece,
// in order). A piece may be any run of whole records, with the count of
// data rows before it. Fails as summarizeTable.
base::Status readPoints(int fd, char delimiter, std::span<const Piece> pieces, const PointColumns& columns,
                        std::span<PointSink* const> sinks, const Limits& limits);

// Fresh sinks for that many pieces, in order, replacing any made before.
using SinksFor = std::function<std::vector<PointSink*>(size_t pieces)>;

// A series of column `y` against `x` (empty: the row number) in one pass,
// when each names a column some row may have (nothing otherwise). Gives
// the summary of the file with the header's columns and those beyond it
// up to the wider of the two (when rows have them), of which only x's
// figures within `range` are counted; meanwhile hands each piece's points
// to its sink. As the
// rows before a piece are known only at the end, every piece's rowsBefore
// counts as 0 during the pass: with x the row number, a point's x and row
// are its place in its piece, and the range is left to the caller.
base::Result<std::optional<TableSummary>> readSeriesInOnePass(int fd, int64_t size, std::string_view x,
                                                             std::string_view y, const XRange& range,
                                                             const SinksFor& sinksFor, const Limits& limits);

}  // namespace table
