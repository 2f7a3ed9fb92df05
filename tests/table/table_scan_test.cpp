/*
 * Writes tables to temporary files and checks the three ways of reading them: summarizeTable finds
 * delimiter, header, column figures and the pieces the file is cut into; readPoints reads those
 * pieces again into one sink each; readSeriesInOnePass does both for one pair of columns. The
 * small tables are compared as text through describe. The large ones are there to be cut into
 * pieces, and the results of the pieces, joined in order, must equal those of one sequential read.
 */
#include "table/table_scan.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

namespace table {
namespace {

// Keeps the file open and on disk for the life of the object, then closes and removes it, so a
// descriptor taken from fd() must not be used afterwards.
class TempTable {
 public:
  explicit TempTable(const std::string& content) {
    char name[] = "/tmp/table_scan_testXXXXXX";
    fd_ = ::mkstemp(name);
    // Taken after mkstemp, which replaces the Xs in the buffer with the name it chose.
    path_ = name;
    EXPECT_EQ(::write(fd_, content.data(), content.size()), ssize_t(content.size()));
    size_ = int64_t(content.size());
  }
  ~TempTable() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  int64_t size() const { return size_; }

 private:
  int fd_;
  int64_t size_;
  std::string path_;
};

// "name numeric numbers gaps min max" per column, for one comparison.
std::string describe(const TableSummary& s) {
  // A tab is shown as the letter t to keep the expected texts readable.
  std::string out = std::string("delimiter ") + (s.delimiter == '\t' ? 't' : s.delimiter) +
                    (s.header ? " header" : " no header") + " rows " + std::to_string(s.rows) + ":";
  for (const ColumnSummary& c : s.columns) {
    // A gap is a row without a number in this column, whether its cell is empty, holds text or is
    // absent because the row is short.
    out += " [" + c.name + (c.numeric() ? " numeric " : " text ") + std::to_string(c.numbers) + " gaps " +
           std::to_string(s.rows - c.numbers);
    // Without a number there is no range to show, so the column ends after its gaps.
    if (c.numbers) {
      char range[64];
      std::snprintf(range, sizeof range, " %g..%g", c.min, c.max);
      out += range;
    }
    out += "]";
  }
  return out;
}

TEST(SummarizeTable, CsvZoo) {
  // A thousand numbers to which one case adds a single "nan": 1 text cell in 1001 rows is under
  // 1%, so the column stays numeric. With "1" and "n/a" it is 1 in 2, and the column is text.
  std::string many = "x\n";
  for (int i = 0; i < 1000; ++i) many += std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Columns without a header name are called by their position, counted from 1. In the ragged
  // table the row "2,3,4" adds a third column named 3, and the row "1", which lacks it, counts
  // there as a gap. With semicolons as delimiter, "1,5" is one cell and not a number, hence one
  // gap in two rows.
  const Case cases[] = {
      {"header and numbers", "step,loss\n1,0.5\n2,0.25\n", "delimiter , header rows 2: [step numeric 2 gaps 0 1..2] [loss numeric 2 gaps 0 0.25..0.5]"},
      {"no header", "1,2\n3,4\n", "delimiter , no header rows 2: [1 numeric 2 gaps 0 1..3] [2 numeric 2 gaps 0 2..4]"},
      {"semicolons with decimal commas", "a;b\n1,5;2\n3;4\n",
       "delimiter ; header rows 2: [a text 1 gaps 1 3..3] [b numeric 2 gaps 0 2..4]"},
      {"tabs", "a\tb\n1\t2\n", "delimiter t header rows 1: [a numeric 1 gaps 0 1..1] [b numeric 1 gaps 0 2..2]"},
      {"quoted header and fields", "\"t, s\",\"v\"\n\"1\",\"2\"\n3,\"a\nb\"\n",
       "delimiter , header rows 2: [t, s numeric 2 gaps 0 1..3] [v text 1 gaps 1 2..2]"},
      {"bom and crlf", "\xEF\xBB\xBFk,v\r\n1,2\r\n", "delimiter , header rows 1: [k numeric 1 gaps 0 1..1] [v numeric 1 gaps 0 2..2]"},
      {"comments and blanks", "# run 7\n\nk\n# note\n5\n\n6\n", "delimiter , header rows 2: [k numeric 2 gaps 0 5..6]"},
      {"empty cells are gaps", "a,b\n1,\n,2\n3,4\n", "delimiter , header rows 3: [a numeric 2 gaps 1 1..3] [b numeric 2 gaps 1 2..4]"},
      {"one text cell in a thousand is a gap", many + "nan\n", "delimiter , header rows 1001: [x numeric 1000 gaps 1 0..999]"},
      {"more than 1% text is text", "x\n1\nn/a\n", "delimiter , header rows 2: [x text 1 gaps 1 1..1]"},
      {"ragged rows", "a,b\n1\n2,3,4\n", "delimiter , header rows 2: [a numeric 2 gaps 0 1..2] [b numeric 1 gaps 1 3..3] [3 numeric 1 gaps 1 4..4]"},
      {"first row numbers with gaps is data", "1,,3\n", "delimiter , no header rows 1: [1 numeric 1 gaps 0 1..1] [2 text 0 gaps 1] [3 numeric 1 gaps 0 3..3]"},
      {"empty file", "", "delimiter , no header rows 0:"},
      {"header only", "a,b\n", "delimiter , header rows 0: [a text 0 gaps 0] [b text 0 gaps 0]"},
  };
  for (const Case& c : cases) {
    TempTable file(c.text);
    base::Result<TableSummary> got = summarizeTable(file.fd(), file.size(), {});
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(describe(*got), c.want) << c.name;
  }
}

TEST(SummarizeTable, RefusesBinaryAndOversizedContent) {
  // The header takes 2 bytes and each of the two million rows 2 more, so the NUL lands at byte
  // 4000002, far behind the start of the file.
  std::string farNul = "a\n";
  for (int i = 0; i < 2'000'000; ++i) farNul += "1\n";
  farNul += '\0';
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The length 7 keeps the NUL at byte 6 in the string, which the literal alone would cut off. The
  // huge line is one byte over 1 MiB and starts after the 4 bytes of "a\n1\n"; 10001 commas make
  // 10002 columns.
  const Case cases[] = {
      {"NUL in the head", std::string("a,b\n1,\0", 7), "a binary file (a NUL byte at byte 6)"},
      {"NUL far in", farNul, "a binary file (a NUL byte at byte 4000002)"},
      {"a huge line", "a\n1\n" + std::string((1 << 20) + 1, '2') + "\n", "a line longer than 1 MiB at byte 4"},
      {"too many columns", "a\n" + std::string(10001, ','), "more than 10000 columns at byte 2"},
  };
  for (const Case& c : cases) {
    TempTable file(c.text);
    base::Result<TableSummary> got = summarizeTable(file.fd(), file.size(), {});
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(got.code(), kBadContent) << c.name;
  }
}

// Keeps the points in the order they are handed over, so a test can compare them one by one.
struct Collected : PointSink {
  std::vector<PointAt> points;
  void add(const PointAt& p) override { points.push_back(p); }
};

// Large enough to be cut into pieces read side by side: row numbers and
// sums must come out as one sequential read gives them, each point naming
// where its record starts.
TEST(SummarizeTable, PiecesReadSideBySideAgreeWithOneRead) {
  std::string text = "i,sq,label\n";
  const int rows = 1'000'000;
  for (int i = 1; i <= rows; ++i) {
    // Halves are exact in a double and in the six decimals std::to_string writes, so the values
    // read back can be compared for equality.
    text += std::to_string(i) + "," + std::to_string(double(i) * 0.5) + ",row\n";
    // Comments and blank lines take up bytes but are not rows, so a row number derived from
    // counting line feeds would drift.
    if (i % 1000 == 0) text += "# checkpoint\n\n";
  }
  TempTable file(text);
  base::Result<TableSummary> summary = summarizeTable(file.fd(), file.size(), {});
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->rows, uint64_t(rows));
  cpu_set_t cpus;
  // With a single CPU to run on, one piece is a valid answer, so more are demanded just when
  // several are available.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1) {
    EXPECT_GT(summary->pieces.size(), 1u);
  }
  EXPECT_EQ(summary->columns[1].max, rows * 0.5);
  // One sink for each piece, in file order. The vector has its full size before the pointers are
  // taken, as growing it later would leave them dangling.
  std::vector<Collected> sinks(summary->pieces.size());
  std::vector<PointSink*> pointers;
  for (Collected& s : sinks) pointers.push_back(&s);
  // The -1 stands for the row number as x; column 1, "sq", is y.
  ASSERT_TRUE(readPoints(file.fd(), summary->delimiter, summary->pieces, {-1, 1, {}}, pointers, {}).ok());
  // Runs on across the sinks without a reset: the first point of a piece must follow the last
  // point of the piece before it.
  uint64_t expectRow = 1;
  for (const Collected& s : sinks) {
    for (const PointAt& p : s.points) {
      ASSERT_EQ(p.x, double(expectRow));
      ASSERT_EQ(p.row, expectRow);
      ASSERT_EQ(p.y, double(expectRow) * 0.5);
      // The text at recordBegin must start with the row's own number and a comma, which shows that
      // the offset counts from the start of the file and not of the piece.
      ASSERT_EQ(text.compare(size_t(p.recordBegin), std::to_string(expectRow).size() + 1, std::to_string(expectRow) + ","), 0);
      ++expectRow;
    }
  }
  // Catches points missing at the end, or no points at all, which the loop above would pass over.
  EXPECT_EQ(expectRow, uint64_t(rows) + 1);
}

TEST(SummarizeTable, QuotedLineBreaksAcrossPieceCutsReadAsOne) {
  // A quoted field with line breaks that look like records of their own.
  std::string text = "n,note\n";
  // Row 1 is written as 1,"a then a line break and -1,x" so that its second line looks like a
  // record starting with a negative number.
  for (int i = 1; i <= 400'000; ++i) text += std::to_string(i) + ",\"a\n" + std::to_string(-i) + ",x\"\n";
  TempTable file(text);
  base::Result<TableSummary> summary = summarizeTable(file.fd(), file.size(), {});
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->rows, 400'000u);
  // A cut inside a quoted field would read such a second line as a row, and the minimum would turn
  // negative.
  EXPECT_EQ(summary->columns[0].min, 1);
  // The table is far larger than a small one that needs no cutting, yet has to come back as one
  // piece, since a line feed in it need not end a record.
  EXPECT_EQ(summary->pieces.size(), 1u);
}

// The one pass of a series must cut, count and range x as the full
// summary does, and hand on the points a read of the summary's pieces
// gives: with x the row number, numbered from each piece's start.
TEST(SummarizeTable, OnePassAgreesWithTheFullSummaryAndItsPoints) {
  std::string big = "i,v\n";
  // x runs through 0 to 996 again and again, so a range of x picks rows from all over the file,
  // and y, the negated row number, tells which row a point came from.
  for (int i = 1; i <= 600'000; ++i) big += std::to_string(i % 997) + "," + std::to_string(-i) + "\n# c\n";
  struct Case {
    const char* name;
    std::string text;
    std::string x, y;
    XRange range;
    // The one pass may know fewer columns than the full summary, so the check takes the smaller of
    // this number and the full count.
    size_t columns;  // of the one pass's summary
  };
  const Case cases[] = {
      {"row number", "a,b\n1,2\n\n3,4\n", "", "b", {}, 2},
      {"x column", "a;b\n5;2\n-3;x\n;4\n", "a", "b", {}, 2},
      {"x column in a range", "a;b\n5;2\n-3;7\n1;4\n9;9\n", "a", "b", {0, 5}, 2},
      {"empty header name", "a,\n1,2\n3,4\n", "2", "a", {}, 2},
      {"quoted with line breaks", "t,v\n\"1\",\"a\nb\"\n2,3\n", "t", "v", {}, 2},
      {"pieces", big, "i", "v", {}, 2},
      {"pieces in a range", big, "i", "v", {10, 20.5}, 2},
      {"pieces by row", big, "", "v", {}, 2},
      {"beyond the header", "a,b\n1\n2,3,4\n", "a", "3", {}, 3},
      {"no header", "1,2\n3,4,5\n", "3", "1", {}, 3},
      {"beyond every row", "a,b\n1\n2,3,4\n", "a", "9", {}, 3},
  };
  for (const Case& c : cases) {
    TempTable file(c.text);
    base::Result<TableSummary> full = summarizeTable(file.fd(), file.size(), {});
    std::vector<Collected> passPoints;
    // Called with the number of pieces once it is known. passPoints gets its final size first and
    // outlives the pass, so the pointers handed out stay valid while the points arrive.
    SinksFor sinksFor = [&](size_t pieces) {
      passPoints.assign(pieces, Collected());
      std::vector<PointSink*> sinks;
      for (Collected& s : passPoints) sinks.push_back(&s);
      return sinks;
    };
    auto pass = readSeriesInOnePass(file.fd(), file.size(), c.x, c.y, c.range, sinksFor, {});
    // Two layers are checked: the result may hold an error, and a result without error may still
    // be empty when the one pass does not apply.
    ASSERT_TRUE(full.ok() && pass.ok() && *pass) << c.name;
    const TableSummary& light = **pass;
    EXPECT_EQ(light.rows, full->rows) << c.name;
    EXPECT_EQ(light.columns.size(), std::min(c.columns, full->columns.size())) << c.name;
    ASSERT_EQ(light.pieces.size(), full->pieces.size()) << c.name;
    for (size_t i = 0; i < full->pieces.size(); ++i) {
      EXPECT_EQ(light.pieces[i].begin, full->pieces[i].begin) << c.name;
      EXPECT_EQ(light.pieces[i].rowsBefore, full->pieces[i].rowsBefore) << c.name;
    }
    // A name must lead to the same column in both summaries, including one that is just a
    // position, such as "3" beyond a header of two.
    int x = columnIndex(*full, c.x), y = columnIndex(*full, c.y);
    EXPECT_EQ(columnIndex(light, c.x), x) << c.name;
    EXPECT_EQ(columnIndex(light, c.y), y) << c.name;
    // A name such as "9", which no column of the table has, leaves no points to compare.
    if (y < 0) continue;
    // The points the pieces give read on their own.
    std::vector<Collected> want(full->pieces.size());
    std::vector<PointSink*> pointers;
    for (Collected& s : want) pointers.push_back(&s);
    XRange range = c.x.empty() ? XRange{} : c.range;
    ASSERT_TRUE(readPoints(file.fd(), full->delimiter, full->pieces, {x, y, range}, pointers, {}).ok()) << c.name;
    ColumnSummary inRange;
    for (size_t i = 0; i < want.size(); ++i) {
      // Stops the test on a difference in count, so the loop below can index both lists with the
      // same k.
      ASSERT_EQ(passPoints[i].points.size(), want[i].points.size()) << c.name;
      for (size_t k = 0; k < want[i].points.size(); ++k) {
        const PointAt &got = passPoints[i].points[k], &expect = want[i].points[k];
        uint64_t rowsBefore = full->pieces[i].rowsBefore;
        // The one pass numbers rows from the start of each piece. In a piece with 300000 rows
        // before it, the first row arrives as 1 and must match 300001. An x read from a column
        // needs no such shift.
        ASSERT_EQ(got.x + (c.x.empty() ? double(rowsBefore) : 0), expect.x) << c.name;
        ASSERT_EQ(got.y, expect.y) << c.name;
        ASSERT_EQ(got.row + rowsBefore, expect.row) << c.name;
        // Offsets are compared as they are: both reads count them from the start of the file.
        ASSERT_EQ(got.recordBegin, expect.recordBegin) << c.name;
      }
    }
    if (x >= 0) {
      double min = INFINITY, max = -INFINITY;
      uint64_t numbers = 0;
      for (const Collected& s : want)
        for (const PointAt& p : s.points) min = std::min(min, p.x), max = std::max(max, p.x), ++numbers;
      const ColumnSummary& got = light.columns[size_t(x)];
      // A range without a lower bound starts at -INFINITY, so the cases that restrict x take the
      // other branch.
      if (c.range.from == -INFINITY) {  // rows without y aside, x's figures are the full summary's
        EXPECT_EQ(got.numbers, full->columns[size_t(x)].numbers) << c.name;
        EXPECT_EQ(got.min, full->columns[size_t(x)].min) << c.name;
        EXPECT_EQ(got.max, full->columns[size_t(x)].max) << c.name;
      } else {
        // Within a range, the points kept give the smallest and largest x expected, but their
        // count is just a lower limit for the column's count.
        EXPECT_LE(numbers, got.numbers) << c.name;
        EXPECT_EQ(got.min, min) << c.name;
        EXPECT_EQ(got.max, max) << c.name;
      }
    }
  }
}

TEST(SummarizeTable, OnePassLeavesNamesNoRowCanHave) {
  TempTable file("a,b\n1,2\n");
  SinksFor none = [](size_t) { return std::vector<PointSink*>(); };
  // A name missing from the header could still be the position of a column that some longer row
  // adds, as "3" is above. None of these can: "c" is no number, "02" is not how a position is
  // written, "0" comes before the first, and "1" is the place of column a, which has a name.
  for (const char* name : {"c", "02", "0", "1"}) {
    auto pass = readSeriesInOnePass(file.fd(), file.size(), "", name, {}, none, {});
    ASSERT_TRUE(pass.ok()) << name;
    // An unusable name is not an error: the call succeeds and returns an empty result.
    EXPECT_FALSE(*pass) << name;
  }
}

}  // namespace
}  // namespace table
