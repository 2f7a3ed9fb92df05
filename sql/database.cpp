/*
 * Runs statements on pooled SQLite connections, either each on a connection leased just for it or,
 * through a session, one after another on the same one. Either way the fault hook is asked first,
 * so an injected failure neither takes a connection nor reaches SQLite; then the lease is obtained
 * and the cursor functions do the work. How long the lease lives decides when the connection
 * returns to the pool: at the end of the call, with the rows, or with the last holder of a
 * session's lease.
 */
#include "sql/database.h"

#include "sql/cursor.h"
#include "sql/pool.h"

namespace sql {
namespace {

// The hook's failure for this statement, if it has one.
std::optional<base::Failure> injected(const FaultHook* hook, std::string_view sql) {
  // A hook that was never set is an empty std::function, and calling that would throw
  // std::bad_function_call.
  if (hook == nullptr || !*hook) return std::nullopt;
  return (*hook)(sql);
}

// What the fault hook sees of a readPart.
std::string readText(const ValueAt& at) {
  return "READ " + std::string(at.table) + "." + std::string(at.column);
}

}  // namespace

Database::Database(std::string path, int busyTimeoutMillis)
    : pool_(std::make_unique<Pool>(std::move(path), busyTimeoutMillis)) {}
Database::~Database() = default;

base::Result<Executed> Database::execute(std::string_view sql, const std::vector<Param>& params) {
  if (auto fault = injected(&faultHook_, sql)) return *fault;
  base::Result<std::unique_ptr<Lease>> lease = takeLease(pool_.get());
  if (!lease.ok()) return lease.failure();
  // The local lease outlives the statement used inside this call, so the statement is reset before
  // its connection goes back to the pool.
  return executeOn((*lease)->connection(), sql, params);
}

base::Result<Found> Database::queryRow(std::string_view sql, const std::vector<Param>& params,
                                       std::vector<Dest> dests) {
  if (auto fault = injected(&faultHook_, sql)) return *fault;
  base::Result<std::unique_ptr<Lease>> lease = takeLease(pool_.get());
  if (!lease.ok()) return lease.failure();
  return queryRowOn((*lease)->connection(), sql, params, dests);
}

base::Result<Rows> Database::query(std::string_view sql, std::vector<Param> params) {
  if (auto fault = injected(&faultHook_, sql)) return *fault;
  base::Result<std::unique_ptr<Lease>> lease = takeLease(pool_.get());
  if (!lease.ok()) return lease.failure();
  // The lease moves into the cursor, so the connection stays out of the pool after this returns.
  // openCursor has SQLite copy bound texts, since params is gone by the first step.
  base::Result<std::unique_ptr<Cursor>> cursor = openCursor(std::move(lease).value(), sql, params);
  if (!cursor.ok()) return cursor.failure();
  return Rows(std::move(cursor).value());
}

base::Result<ValuePart> Database::readPart(const ValueAt& at, int64_t offset, size_t count) {
  if (auto fault = injected(&faultHook_, readText(at))) return *fault;
  base::Result<std::unique_ptr<Lease>> lease = takeLease(pool_.get());
  if (!lease.ok()) return lease.failure();
  return readPartOn((*lease)->connection(), at, offset, count);
}

Session Database::session() { return Session(pool_.get(), &faultHook_); }

size_t Database::idleCount() const { return pool_->idleCount(); }

Session::Session(Pool* pool, const FaultHook* faultHook) : pool_(pool), faultHook_(faultHook) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

// The session's connection, taken on first use; also where its statements
// meet the fault hook.
base::Status Session::prepareToRun(std::string_view sql) {
  if (auto fault = injected(faultHook_, sql)) return *fault;
  // Later statements reuse the held lease, so a BEGIN and its COMMIT reach the same connection.
  // When takeLease fails, lease_ stays null and the next call tries again.
  if (lease_) return {};
  base::Result<std::unique_ptr<Lease>> lease = takeLease(pool_);
  if (!lease.ok()) return lease.failure();
  lease_ = std::move(lease).value();
  return {};
}

base::Result<Executed> Session::execute(std::string_view sql, const std::vector<Param>& params) {
  if (base::Status ready = prepareToRun(sql); !ready.ok()) return ready.failure();
  return executeOn(lease_->connection(), sql, params);
}

base::Result<Found> Session::queryRow(std::string_view sql, const std::vector<Param>& params,
                                      std::vector<Dest> dests) {
  if (base::Status ready = prepareToRun(sql); !ready.ok()) return ready.failure();
  return queryRowOn(lease_->connection(), sql, params, dests);
}

base::Result<Rows> Session::query(std::string_view sql, std::vector<Param> params) {
  if (base::Status ready = prepareToRun(sql); !ready.ok()) return ready.failure();
  // Copied, not moved: the session keeps its lease for further statements while the cursor holds
  // its own share.
  base::Result<std::unique_ptr<Cursor>> cursor = openCursor(lease_, sql, params);
  if (!cursor.ok()) return cursor.failure();
  return Rows(std::move(cursor).value());
}

base::Result<ValuePart> Session::readPart(const ValueAt& at, int64_t offset, size_t count) {
  if (base::Status ready = prepareToRun(readText(at)); !ready.ok()) return ready.failure();
  return readPartOn(lease_->connection(), at, offset, count);
}

}  // namespace sql
