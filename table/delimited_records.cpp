#include "table/delimited_records.h"

#include <algorithm>
#include <cstring>

namespace table {
namespace {

std::string_view withoutCarriageReturn(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

const char* find(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return nullptr;
  return static_cast<const char*>(std::memchr(text.data() + from, c, text.size() - from));
}

}  // namespace

base::Failure RecordSplitter::tooLong(int64_t at) const {
  size_t limit = limits_.maxRecordBytes;
  std::string bound = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return base::fail("a line longer than " + bound + " at byte " + std::to_string(at), kBadContent);
}

RecordSplitter::Step RecordSplitter::splitPlain(std::string_view line) {
  fields_.clear();
  // A line shorter than the column limit can't hold more fields than it,
  // so the rest of it may stay unsplit.
  size_t wanted = line.size() < limits_.maxColumns ? std::max<size_t>(fieldsWanted_, 1) : SIZE_MAX;
  for (;;) {
    size_t cut = line.find(delimiter_);
    fields_.push_back(line.substr(0, cut));
    if (fields_.size() > limits_.maxColumns) return Step::Failed;
    if (cut == std::string_view::npos || fields_.size() == wanted) return Step::Record;
    line.remove_prefix(cut + 1);
  }
}

// A record holding quotation marks, from text[pos]; pos moves past it.
RecordSplitter::Step RecordSplitter::splitQuoted(std::string_view text, size_t& pos, bool atEnd) {
  // Each field is either a view of the text or, quoted, its unquoted copy:
  // the views of the copies are taken once the record is whole.
  struct Piece {
    std::string_view plain;
    size_t copy = SIZE_MAX;
  };
  std::vector<Piece> pieces;
  size_t copies = 0;
  size_t i = pos;
  const size_t n = text.size();
  for (;;) {
    if (pieces.size() >= limits_.maxColumns) return Step::Failed;
    if (i < n && text[i] == '"') {
      if (copies == unquoted_.size()) unquoted_.emplace_back();
      std::string& field = unquoted_[copies];
      field.clear();
      pieces.push_back({{}, copies++});
      ++i;
      for (;;) {
        const char* quote = find(text, i, '"');
        if (!quote) {
          if (!atEnd) return Step::Incomplete;
          field.append(text.substr(i));  // unclosed at the end: the rest is the field
          i = n;
          break;
        }
        size_t q = size_t(quote - text.data());
        field.append(text.substr(i, q - i));
        i = q + 1;
        if (i == n && !atEnd) return Step::Incomplete;  // a doubled quote may follow
        if (i < n && text[i] == '"') {
          field += '"';
          ++i;
          continue;
        }
        break;
      }
      // Text after the closing quote belongs to the field (a CR before the
      // line feed excepted).
      while (i < n && text[i] != delimiter_ && text[i] != '\n') {
        if (text[i] != '\r') field += text[i];
        ++i;
      }
    } else {
      size_t end = i;
      while (end < n && text[end] != delimiter_ && text[end] != '\n') ++end;
      std::string_view plain = text.substr(i, end - i);
      if (end == n || text[end] == '\n') plain = withoutCarriageReturn(plain);
      pieces.push_back({plain});
      i = end;
    }
    if (i == n && !atEnd) return Step::Incomplete;
    if (i < n && text[i] == delimiter_) {
      ++i;
      continue;
    }
    break;
  }
  pos = i < n ? i + 1 : n;  // past the line feed
  fields_.clear();
  for (const Piece& p : pieces) fields_.push_back(p.copy == SIZE_MAX ? p.plain : std::string_view(unquoted_[p.copy]));
  return Step::Record;
}

base::Result<size_t> RecordSplitter::split(std::string_view text, int64_t offset, bool atEnd,
                                           const RecordVisitor& visit) {
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    const char* feed = find(text, pos, '\n');
    if (!feed && !atEnd) break;
    size_t lineEnd = feed ? size_t(feed - text.data()) : n;
    std::string_view line = text.substr(pos, lineEnd - pos);
    size_t next = feed ? lineEnd + 1 : n;
    if (line.size() > limits_.maxRecordBytes) return tooLong(offset + int64_t(pos));
    if (line.empty() || line == "\r" || line.front() == '#') {
      pos = next;
      continue;
    }
    Step step;
    size_t start = pos;
    if (std::memchr(line.data(), '"', line.size()) == nullptr) {
      step = splitPlain(withoutCarriageReturn(line));
      pos = next;
    } else {
      sawQuote_ = true;
      step = splitQuoted(text, pos, atEnd);
    }
    if (step == Step::Incomplete) {
      pos = start;
      break;
    }
    if (pos - start > limits_.maxRecordBytes) return tooLong(offset + int64_t(start));
    if (step == Step::Failed)
      return base::fail("more than " + std::to_string(limits_.maxColumns) + " columns at byte " +
                            std::to_string(offset + int64_t(start)),
                        kBadContent);
    recordBegin_ = offset + int64_t(start);
    if (!visit(fields_)) return pos;
  }
  if (!atEnd && n - pos > limits_.maxRecordBytes) return tooLong(offset + int64_t(pos));
  return pos;
}

}  // namespace table
