// Connections to one database file, opened on demand and kept for reuse.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/connection.h"

namespace sql {

class Pool {
 public:
  // Idle connections kept open for reuse; further ones are closed on release.
  // Enough for the concurrency we serve: a connection closed and reopened
  // costs its settings, schema parse, prepared statements and page cache
  // (details at 64 connections: 21k req/s keeping 2, 38k keeping 64).
  static constexpr size_t kMaxIdle = 64;

  Pool(std::string path, int busyTimeoutMillis) : path_(std::move(path)), busyTimeoutMillis_(busyTimeoutMillis) {}

  // An idle connection, or a newly opened one. There is no upper bound on
  // connections in use.
  base::Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> conn);
  size_t idleCount() const;

 private:
  std::string path_;
  int busyTimeoutMillis_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// A connection taken from the pool, given back when the lease ends.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() { pool_->release(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& connection() { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

base::Result<std::unique_ptr<Lease>> takeLease(Pool* pool);

}  // namespace sql
