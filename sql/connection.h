// One SQLite connection with our settings and its cache of prepared statements.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace sql {

class Connection;

// A prepared statement borrowed from a connection. Going out of scope resets
// it and clears its bindings, so the next user starts clean; a statement
// prepared outside the cache (its cached twin was busy) is finalized.
class Statement {
 public:
  Statement() = default;
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  // entry is null for a statement prepared outside the cache.
  Statement(Connection* owner, sqlite3_stmt* stmt, CacheEntry* entry)
      : owner_(owner), stmt_(stmt), entry_(entry) {}
  Statement(Statement&& o) noexcept { *this = std::move(o); }
  Statement& operator=(Statement&& o) noexcept;
  ~Statement() { release(); }

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  void release();

 private:
  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CacheEntry* entry_ = nullptr;
};

class Connection {
 public:
  // How long a statement waits for a lock another connection holds.
  static constexpr int kBusyTimeoutMillis = 5000;

  // Opens the file read-write (created when missing), URI names allowed, in
  // serialized mode, then applies our three PRAGMAs; the first failure
  // closes the connection and is the result.
  static base::Result<std::unique_ptr<Connection>> open(const std::string& path,
                                                        int busyTimeoutMillis = kBusyTimeoutMillis);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The cached statement for this SQL text; an empty Statement when the
  // text holds no statement.
  base::Result<Statement> prepare(std::string_view sql);
  // The connection's last failure: SQLite's message, with the system's
  // reason appended for open and I/O failures, and its extended code.
  base::Failure failure() const;
  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void giveBack(sqlite3_stmt* stmt, Statement::CacheEntry* entry);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  std::unordered_map<std::string, Statement::CacheEntry, TextHash, std::equal_to<>> cache_;
};

// The failure `rc` on db (may be null when opening ran out of memory).
base::Failure failureOf(sqlite3* db, int rc);

}  // namespace sql
