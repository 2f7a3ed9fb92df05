#include "sql/connection.h"

#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

#include "sys/error_text.h"

namespace sql {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

constexpr const char* kSettings[] = {
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
};

// Memory statistics take a global mutex on every allocation; with them off
// prepared SELECTs scale across threads (240k -> 846k/s at 15 threads). The
// setting is only accepted before SQLite initialises, hence once, up front.
void configureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Text after the statement may only be blanks or semicolons: we run one
// statement per call and must not drop a second one silently.
bool onlyBlanks(std::string_view rest) {
  for (char c : rest)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  return true;
}

}  // namespace

base::Failure failureOf(sqlite3* db, int rc) {
  if (db == nullptr) return base::fail(sqlite3_errstr(rc), rc);
  std::string text = sqlite3_errmsg(db);
  int code = sqlite3_extended_errcode(db);
  int primary = code & 0xff;
  bool systemFault =
      primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && code != SQLITE_IOERR_NOMEM);
  int err = systemFault ? sqlite3_system_errno(db) : 0;
  if (err != 0) {
    text += ": ";
    text += sys::errnoText(err);
  }
  return base::fail(std::move(text), code);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    stmt_ = o.stmt_;
    entry_ = o.entry_;
    o.owner_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

void Statement::release() {
  if (stmt_ != nullptr) owner_->giveBack(stmt_, entry_);
  stmt_ = nullptr;
  owner_ = nullptr;
}

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int busyTimeoutMillis) {
  configureLibraryOnce();
  if (path.find('\0') != std::string::npos) return base::fail("sql: database path holds a NUL byte");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    base::Failure failure = failureOf(db, rc);
    sqlite3_close(db);
    return failure;
  }
  sqlite3_extended_result_codes(db, 1);
  std::string busyTimeout = "PRAGMA busy_timeout = " + std::to_string(busyTimeoutMillis) + ";";
  std::vector<const char*> settings{busyTimeout.c_str()};
  settings.insert(settings.end(), std::begin(kSettings), std::end(kSettings));
  for (const char* setting : settings) {
    rc = sqlite3_exec(db, setting, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      base::Failure failure = failureOf(db, rc);
      sqlite3_close(db);
      return failure;
    }
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  for (auto& [text, entry] : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close(db_);
}

base::Failure Connection::failure() const { return failureOf(db_, sqlite3_errcode(db_)); }

base::Result<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Statement(this, it->second.stmt, &it->second);
  }
  if (sql.size() > size_t(INT32_MAX)) return base::fail("sql: statement text too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return failureOf(db_, rc);
  if (stmt == nullptr) return Statement();  // only blanks or comments
  size_t used = tail != nullptr ? size_t(tail - sql.data()) : sql.size();
  if (!onlyBlanks(sql.substr(used))) {
    sqlite3_finalize(stmt);
    return base::fail("sql: only one statement per call is supported");
  }
  // A busy twin means the same text is running on this connection (an open
  // cursor of a session); this one is used once and finalized.
  if (it != cache_.end()) return Statement(this, stmt, nullptr);
  auto [added, fresh] = cache_.emplace(std::string(sql), Statement::CacheEntry{stmt, true});
  return Statement(this, stmt, &added->second);
}

void Connection::giveBack(sqlite3_stmt* stmt, Statement::CacheEntry* entry) {
  if (entry == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  entry->busy = false;
}

}  // namespace sql
