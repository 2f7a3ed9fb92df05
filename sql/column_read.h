// Reading the current row of a statement into the caller's destinations.
#pragma once

#include <sqlite3.h>

#include <span>

#include "base/result.h"
#include "sql/values.h"

namespace sql {

// Converts every column first and writes the destinations only when all of
// them convert, so a failed row leaves the caller's record as it was.
// Errors read "sql: Scan error on column index N, name "col": reason".
base::Status scanRow(sqlite3_stmt* stmt, std::span<const Dest> dests);

}  // namespace sql
