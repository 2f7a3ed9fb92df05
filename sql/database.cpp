#include "sql/database.h"

#include "sql/cursor.h"
#include "sql/pool.h"

namespace sql {

Database::Database(std::string path) : pool_(std::make_unique<Pool>(std::move(path))) {}
Database::~Database() = default;

ExecOutcome Database::execute(std::string_view sql, const std::vector<Param>& params) {
  ExecOutcome out;
  auto lease = takeLease(pool_.get(), &out.error);
  if (!lease) return out;
  return executeOn(lease->connection(), sql, params);
}

Outcome Database::queryRow(std::string_view sql, const std::vector<Param>& params,
                           std::vector<Dest> dests) {
  std::string error;
  auto lease = takeLease(pool_.get(), &error);
  if (!lease) return Outcome::failed(std::move(error));
  return queryRowOn(lease->connection(), sql, params, dests);
}

Rows Database::query(std::string_view sql, std::vector<Param> params, std::string* error) {
  std::shared_ptr<Lease> lease = takeLease(pool_.get(), error);
  if (!lease) return Rows();
  return Rows(openCursor(std::move(lease), sql, params, error));
}

Session Database::session() { return Session(pool_.get()); }

size_t Database::idleCount() const { return pool_->idleCount(); }

Session::Session(Pool* pool) : pool_(pool) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

bool Session::ensureConnection(std::string* error) {
  if (!lease_) lease_ = takeLease(pool_, error);
  return lease_ != nullptr;
}

ExecOutcome Session::execute(std::string_view sql, const std::vector<Param>& params) {
  ExecOutcome out;
  if (!ensureConnection(&out.error)) return out;
  return executeOn(lease_->connection(), sql, params);
}

Outcome Session::queryRow(std::string_view sql, const std::vector<Param>& params,
                          std::vector<Dest> dests) {
  std::string error;
  if (!ensureConnection(&error)) return Outcome::failed(std::move(error));
  return queryRowOn(lease_->connection(), sql, params, dests);
}

Rows Session::query(std::string_view sql, std::vector<Param> params, std::string* error) {
  if (!ensureConnection(error)) return Rows();
  return Rows(openCursor(lease_, sql, params, error));
}

}  // namespace sql
