// A cursor over the rows of one query.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/outcome.h"
#include "sql/values.h"

namespace sql {

class Cursor;  // internal: the running statement and its connection

// Holds its pooled connection until closed, exhausted or destroyed.
// A default-constructed or failed Rows yields no rows.
class Rows {
 public:
  Rows();
  explicit Rows(std::unique_ptr<Cursor> cursor);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row. False at the end or on an error (then error()
  // holds its text); either way the connection is given back at once.
  bool next();
  // Reads the current row, one destination per column. A failure leaves
  // every destination untouched and affects this row only.
  Outcome scan(std::vector<Dest> dests);
  const std::string& error() const { return error_; }
  void close();

 private:
  std::unique_ptr<Cursor> cursor_;
  std::string error_;
};

}  // namespace sql
