// A delimited result file read as columns: its layout guessed from its
// head (delimiter, header row, byte order mark), every column summarised in
// one pass, and a pair of columns read as points in a second. Both passes
// cut the file at line breaks into pieces read side by side on threads of
// their own, each through one bounded buffer; a file whose records hold
// quotation marks (where a line break may lie inside a field) is read in
// one piece instead.
#pragma once

#include <cstdint>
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

// As summarizeTable, for a series of column `y` against `x` (empty: the
// row number): when both are the header's, its columns are only the
// header's and only x's figures are counted, the other cells merely split.
base::Result<TableSummary> summarizeForSeries(int fd, int64_t size, std::string_view x, std::string_view y,
                                              const Limits& limits);

// The index of the first column of that name, or -1.
int columnIndex(const TableSummary& summary, std::string_view name);

// Takes the points of one piece, in the order of its rows.
class PointSink {
 public:
  virtual ~PointSink() = default;
  virtual void add(double x, double y) = 0;
};

// Reads column `yColumn` against `xColumn` (-1: the row number, the first
// data row being 1) from the file `summary` was made of, handing each row
// where both hold a number to the sink of its piece (one sink per piece,
// in order). Fails as summarizeTable.
base::Status readPoints(int fd, const TableSummary& summary, int xColumn, int yColumn,
                        std::span<PointSink* const> sinks, const Limits& limits);

}  // namespace table
