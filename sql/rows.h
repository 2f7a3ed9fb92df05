// A cursor over the rows of one query.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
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

  // Advances to the next row. False at the end or on a failure (then
  // status() holds it); either way the connection is given back at once.
  bool next();
  // Reads the current row, one destination per column. A failure leaves
  // every destination untouched and affects this row only. Neither form
  // allocates: a row is read without touching the heap for its list.
  base::Status scan(std::span<const Dest> dests);
  base::Status scan(std::initializer_list<Dest> dests) {
    return scan(std::span<const Dest>(dests.begin(), dests.size()));
  }
  // The current row's column read straight as a number, for loops over
  // many rows of NOT NULL numeric columns: no conversion or type check (a
  // NULL reads as 0, as SQLite gives it). 0 when there is no current row.
  int64_t integerAt(int column) const;
  double realAt(int column) const;
  // Whether the rows ended by a failure rather than at their end: a reader
  // that stopped early would take a part for the whole.
  const base::Status& status() const { return status_; }
  void close();

 private:
  std::unique_ptr<Cursor> cursor_;
  base::Status status_;
};

}  // namespace sql
