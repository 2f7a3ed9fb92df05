// The process-wide store: a pool of SQLite connections on one file and the
// three operations every caller uses (execute, one row, many rows).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"
#include "sql/outcome.h"
#include "sql/rows.h"
#include "sql/values.h"

namespace sql {

class Pool;
class Lease;

// For tests of the store's callers: given each statement's text before it
// runs, it may answer with a failure, which is then the statement's result;
// the statement doesn't run. So a test can fail one chosen step of a
// handler on a real file and see what the handler makes of it.
using FaultHook = std::function<std::optional<base::Failure>(std::string_view sql)>;

// One pooled connection held across several statements, e.g. to wrap a
// batch of writes in BEGIN/COMMIT. The connection is taken on first use and
// given back when the session is destroyed. Must not outlive its Database.
class Session {
 public:
  Session(Pool* pool, const FaultHook* faultHook);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  base::Result<Executed> execute(std::string_view sql, const std::vector<Param>& params = {});
  base::Result<Found> queryRow(std::string_view sql, const std::vector<Param>& params, std::vector<Dest> dests);
  // Rows from a session run on its connection, which stays out of the pool
  // until both the session and those rows are gone.
  base::Result<Rows> query(std::string_view sql, std::vector<Param> params);
  // Like Database::readPart; while rows of this session are open, in their
  // read, so the part is of the value they see.
  base::Result<ValuePart> readPart(const ValueAt& at, int64_t offset, size_t count);

 private:
  base::Status prepareToRun(std::string_view sql);
  Pool* pool_;
  const FaultHook* faultHook_;
  std::shared_ptr<Lease> lease_;
};

// Every statement runs on its own in autocommit mode, on a connection taken
// from the pool for as long as the statement (or its cursor) runs.
class Database {
 public:
  // Opens nothing yet. busyTimeoutMillis: how long a statement waits for a
  // lock held elsewhere; 0 for a store whose reads must never wait (they
  // fail with "database is locked" instead, see isLocked).
  explicit Database(std::string path, int busyTimeoutMillis = Connection::kBusyTimeoutMillis);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  base::Result<Executed> execute(std::string_view sql, const std::vector<Param>& params = {});
  // Found::Row with the destinations filled, or Found::NoRow when the
  // statement yields no row; a row that can't be read is a failure.
  base::Result<Found> queryRow(std::string_view sql, const std::vector<Param>& params, std::vector<Dest> dests);
  base::Result<Rows> query(std::string_view sql, std::vector<Param> params);
  // Up to `count` bytes of a TEXT or BLOB value from `offset` (fewer at its
  // end), read by SQLite's incremental I/O: only the pages that hold them
  // are read, never the whole value, so a large value can be sent in parts,
  // each in a short read of its own. A row that is gone is a failure ("no
  // such rowid: 7"), and so is a NULL or numeric value. The fault hook sees
  // "READ table.column".
  base::Result<ValuePart> readPart(const ValueAt& at, int64_t offset, size_t count);
  Session session();

  // For tests: connections currently idle in the pool.
  size_t idleCount() const;
  // For tests; set before the store is shared, as it is read unlocked.
  void setFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }

 private:
  std::unique_ptr<Pool> pool_;
  FaultHook faultHook_;
};

}  // namespace sql
