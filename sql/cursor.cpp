#include "sql/cursor.h"

#include <algorithm>

#include "sql/column_read.h"

namespace sql {
namespace {

// How long SQLite may rely on a bound text: `Borrowed` when the caller's
// parameters outlive the statement's use (one-shot statements, whose
// bindings are cleared when they go back to the cache), so a large text
// isn't copied; `Copied` for a cursor, which outlives them.
enum class TextBinding { Borrowed, Copied };

bool bindOne(sqlite3_stmt* stmt, int at, const Param& p, TextBinding binding) {
  int rc = SQLITE_OK;
  if (auto* text = std::get_if<std::string>(&p)) {
    // A non-null pointer with length 0 binds a zero-length TEXT; a null
    // pointer would bind NULL.
    rc = sqlite3_bind_text64(stmt, at, text->empty() ? "" : text->data(), text->size(),
                             binding == TextBinding::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* n = std::get_if<int64_t>(&p)) {
    rc = sqlite3_bind_int64(stmt, at, *n);
  } else {
    rc = sqlite3_bind_double(stmt, at, std::get<double>(p));
  }
  return rc == SQLITE_OK;
}

base::Failure countMismatch(size_t expected, size_t got) {
  return base::fail("sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(got));
}

// Prepares and binds; an empty Statement means the text held no statement
// at all.
base::Result<Statement> prepareBound(Connection& conn, std::string_view sql, const std::vector<Param>& params,
                                     TextBinding binding) {
  base::Result<Statement> st = conn.prepare(sql);
  if (!st.ok()) return st;
  if (!*st) {
    if (!params.empty()) return countMismatch(0, params.size());
    return st;
  }
  size_t expected = size_t(sqlite3_bind_parameter_count(st->get()));
  if (expected != params.size()) return countMismatch(expected, params.size());
  for (size_t i = 0; i < params.size(); ++i)
    if (!bindOne(st->get(), int(i + 1), params[i], binding)) return conn.failure();
  return st;
}

}  // namespace

base::Result<Cursor::Step> Cursor::step() {
  onRow_ = false;
  if (!stmt_) return End;
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return Row;
  }
  if (rc == SQLITE_DONE) return End;
  return lease_->connection().failure();
}

base::Status Cursor::scan(std::span<const Dest> dests) const {
  if (!onRow_) return base::fail("sql: Scan called without calling Next");
  return scanRow(stmt_.get(), dests);
}

base::Result<ValuePart> readPartOn(Connection& conn, const ValueAt& at, int64_t offset, size_t count) {
  // The names go to SQLite as C strings.
  std::string table(at.table), column(at.column);
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(conn.handle(), "main", table.c_str(), column.c_str(), at.row, 0, &blob);
  if (rc != SQLITE_OK) {
    base::Failure failure = conn.failure();
    sqlite3_blob_close(blob);
    return failure;
  }
  ValuePart part;
  part.size = sqlite3_blob_bytes(blob);
  int64_t start = std::clamp<int64_t>(offset, 0, part.size);
  auto take = size_t(std::min<int64_t>(int64_t(count), part.size - start));
  part.bytes.resize(take);
  rc = take == 0 ? SQLITE_OK : sqlite3_blob_read(blob, part.bytes.data(), int(take), int(start));
  base::Failure failure = rc == SQLITE_OK ? base::Failure{} : conn.failure();
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return failure;
  return part;
}

base::Result<Executed> executeOn(Connection& conn, std::string_view sql, const std::vector<Param>& params) {
  base::Result<Statement> st = prepareBound(conn, sql, params, TextBinding::Borrowed);
  if (!st.ok()) return st.failure();
  Executed out;
  if (*st) {
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return conn.failure();
    out.changes = sqlite3_changes64(conn.handle());
  }
  out.lastInsertId = sqlite3_last_insert_rowid(conn.handle());
  return out;
}

base::Result<Found> queryRowOn(Connection& conn, std::string_view sql, const std::vector<Param>& params,
                               const std::vector<Dest>& dests) {
  base::Result<Statement> st = prepareBound(conn, sql, params, TextBinding::Borrowed);
  if (!st.ok()) return st.failure();
  if (!*st) return Found::NoRow;
  int rc = sqlite3_step(st->get());
  if (rc == SQLITE_ROW) {  // further rows are ignored
    base::Status read = scanRow(st->get(), dests);
    if (!read.ok()) return read.failure();
    return Found::Row;
  }
  if (rc == SQLITE_DONE) return Found::NoRow;
  return conn.failure();
}

base::Result<std::unique_ptr<Cursor>> openCursor(std::shared_ptr<Lease> lease, std::string_view sql,
                                                  const std::vector<Param>& params) {
  base::Result<Statement> st = prepareBound(lease->connection(), sql, params, TextBinding::Copied);
  if (!st.ok()) return st.failure();
  return std::make_unique<Cursor>(std::move(lease), std::move(st).value());
}

}  // namespace sql
