// Splitting delimited text into records of fields, as RFC 4180 reads it: a
// field may be quoted, a quoted field may hold the delimiter, line breaks
// and doubled quotes; records end at LF or CRLF. Beyond it: lines starting
// with "#" and blank lines are no records, and a quote inside an unquoted
// field is kept as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace table {

// The bounds every read keeps, so that neither one record nor a row of
// columns can take memory without end.
struct Limits {
  size_t maxRecordBytes = 1 << 20;
  size_t maxColumns = 10000;
};

// The failure code of content the reader refuses (a binary file, a record
// over the limits); read errors carry their errno instead.
constexpr int kBadContent = 400;

using Fields = std::span<const std::string_view>;
// Takes one record; false stops the split after it.
using RecordVisitor = std::function<bool(Fields)>;

class RecordSplitter {
 public:
  RecordSplitter(char delimiter, const Limits& limits) : delimiter_(delimiter), limits_(limits) {}

  // Hands each complete record at the start of `text` to `visit`, skipping
  // blank and comment lines; `offset` is where text begins in the file,
  // for the failure texts. With `atEnd` the end of text ends its last
  // record. Returns how many bytes were used up: what follows is the start
  // of a record the next call must see again, with more text after it.
  // Fails (kBadContent) on a record longer than the limit, complete or
  // not, or with more fields than it.
  base::Result<size_t> split(std::string_view text, int64_t offset, bool atEnd, const RecordVisitor& visit);

  // Hands on only the first `count` (at least one) fields of records
  // without quotation marks, leaving the rest of the line unsplit when it
  // can't be too wide: for a read that wants a few columns.
  void splitOnlyFirst(size_t count) { fieldsWanted_ = count; }

  // Whether any record had a quotation mark: then a line break need not end
  // a record, and the text can't be cut at line breaks.
  bool sawQuote() const { return sawQuote_; }

  // Where the record last handed to the visitor starts in the file.
  int64_t recordBegin() const { return recordBegin_; }

 private:
  enum class Step { Record, Skipped, Incomplete, Failed };
  Step splitPlain(std::string_view line);
  Step splitQuoted(std::string_view text, size_t& pos, bool atEnd);
  base::Failure tooLong(int64_t at) const;

  char delimiter_;
  Limits limits_;
  bool sawQuote_ = false;
  int64_t recordBegin_ = 0;
  size_t fieldsWanted_ = SIZE_MAX;
  std::vector<std::string_view> fields_;
  // The unquoted text of quoted fields, reused from record to record.
  std::vector<std::string> unquoted_;
};

}  // namespace table
