// What the store's operations give back: every one a base::Result, whose
// failure holds SQLite's text and, where SQLite gave one, its extended
// result code. Nothing throws.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace sql {

// What a one-row query found. A query that yields no row is no failure of
// the store: callers tell the two apart by this value, never by a text.
enum class Found { Row, NoRow };

// What a statement run by execute did.
struct Executed {
  int64_t lastInsertId = 0;  // the connection's last inserted rowid
  int64_t changes = 0;       // rows changed by this statement
};

// Where one stored value is: its table, column and row (the rowid).
struct ValueAt {
  std::string_view table;
  std::string_view column;
  int64_t row = 0;
};

// A part of one stored TEXT or BLOB value (readPart): its bytes from the
// offset asked for, and the whole value's size in bytes.
struct ValuePart {
  std::string bytes;
  int64_t size = 0;
};

// Whether the failure is a lock held by another connection (SQLITE_BUSY,
// "database is locked") that the busy timeout didn't outwait.
inline bool isLocked(const base::Failure& failure) { return (failure.code & 0xff) == SQLITE_BUSY; }

}  // namespace sql
