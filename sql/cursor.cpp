#include "sql/cursor.h"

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

std::string countMismatch(size_t expected, size_t got) {
  return "sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(got);
}

// Prepares and binds; an empty Statement with *error empty means the text
// held no statement at all.
Statement prepareBound(Connection& conn, std::string_view sql, const std::vector<Param>& params,
                       TextBinding binding, std::string* error) {
  Statement st = conn.prepare(sql, error);
  if (!st) {
    if (error->empty() && !params.empty()) *error = countMismatch(0, params.size());
    return st;
  }
  size_t expected = size_t(sqlite3_bind_parameter_count(st.get()));
  if (expected != params.size()) {
    *error = countMismatch(expected, params.size());
    return {};
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (!bindOne(st.get(), int(i + 1), params[i], binding)) {
      *error = conn.errorText();
      return {};
    }
  }
  return st;
}

}  // namespace

Cursor::Step Cursor::step(std::string* error) {
  onRow_ = false;
  if (!stmt_) return End;
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return Row;
  }
  if (rc == SQLITE_DONE) return End;
  *error = lease_->connection().errorText();
  return Error;
}

Outcome Cursor::scan(const std::vector<Dest>& dests) const {
  if (!onRow_) return Outcome::failed("sql: Scan called without calling Next");
  return scanRow(stmt_.get(), dests);
}

ExecOutcome executeOn(Connection& conn, std::string_view sql, const std::vector<Param>& params) {
  ExecOutcome out;
  Statement st = prepareBound(conn, sql, params, TextBinding::Borrowed, &out.error);
  if (!out.error.empty()) return out;
  if (st) {
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      out.error = conn.errorText();
      return out;
    }
    out.changes = sqlite3_changes64(conn.handle());
  }
  out.ok = true;
  out.lastInsertId = sqlite3_last_insert_rowid(conn.handle());
  return out;
}

Outcome queryRowOn(Connection& conn, std::string_view sql, const std::vector<Param>& params,
                   const std::vector<Dest>& dests) {
  std::string error;
  Statement st = prepareBound(conn, sql, params, TextBinding::Borrowed, &error);
  if (!error.empty()) return Outcome::failed(std::move(error));
  if (!st) return Outcome::noRows();
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return scanRow(st.get(), dests);  // further rows are ignored
  if (rc == SQLITE_DONE) return Outcome::noRows();
  return Outcome::failed(conn.errorText());
}

std::unique_ptr<Cursor> openCursor(std::shared_ptr<Lease> lease, std::string_view sql,
                                   const std::vector<Param>& params, std::string* error) {
  error->clear();
  Statement st = prepareBound(lease->connection(), sql, params, TextBinding::Copied, error);
  if (!error->empty()) return nullptr;
  return std::make_unique<Cursor>(std::move(lease), std::move(st));
}

}  // namespace sql
