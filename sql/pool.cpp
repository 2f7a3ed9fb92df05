#include "sql/pool.h"

namespace sql {

base::Result<std::unique_ptr<Connection>> Pool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  // Opening touches the file and may wait on it: done outside the lock.
  return Connection::open(path_, busyTimeoutMillis_);
}

void Pool::release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // closed outside the lock
}

size_t Pool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

base::Result<std::unique_ptr<Lease>> takeLease(Pool* pool) {
  base::Result<std::unique_ptr<Connection>> conn = pool->acquire();
  if (!conn.ok()) return conn.failure();
  return std::make_unique<Lease>(pool, std::move(conn).value());
}

}  // namespace sql
