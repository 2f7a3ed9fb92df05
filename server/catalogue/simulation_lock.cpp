#include "server/catalogue/simulation_lock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>


namespace server::catalogue {
namespace {

// Every held name and id in one table under one mutex: a lock is an entry,
// and waiters sleep until the entry they want is gone. Holders are few and
// hold for the length of one change, so one condition variable serves all.
class LockTable {
 public:
  void lockName(const std::string& name) { acquire(names_, name); }
  void unlockName(const std::string& name) { releaseEntry(names_, name); }
  void lockId(int64_t id) { acquire(ids_, id); }
  void unlockId(int64_t id) { releaseEntry(ids_, id); }

 private:
  template <typename Set, typename Key>
  void acquire(Set& held, const Key& key) {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [&] { return !held.contains(key); });
    held.insert(key);
  }

  template <typename Set, typename Key>
  void releaseEntry(Set& held, const Key& key) {
    {
      std::lock_guard guard(mutex_);
      held.erase(key);
    }
    released_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> names_;
  std::set<int64_t> ids_;
};

LockTable table;

}  // namespace

SimulationLocks::SimulationLocks(std::vector<std::string> names, std::optional<int64_t> id)
    : names_(std::move(names)) {
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  for (const std::string& name : names_) table.lockName(name);
  if (id) lockId(*id);
}

SimulationLocks::SimulationLocks(SimulationLocks&& other) noexcept
    : names_(std::move(other.names_)), id_(other.id_) {
  other.names_.clear();
  other.id_.reset();
}

SimulationLocks& SimulationLocks::operator=(SimulationLocks&& other) noexcept {
  if (this != &other) {
    release();
    names_ = std::move(other.names_);
    id_ = other.id_;
    other.names_.clear();
    other.id_.reset();
  }
  return *this;
}

SimulationLocks::~SimulationLocks() { release(); }

void SimulationLocks::lockId(int64_t id) {
  table.lockId(id);
  id_ = id;
}

void SimulationLocks::release() {
  // The reverse of the taking order.
  if (id_) table.unlockId(*id_);
  id_.reset();
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) table.unlockName(*it);
  names_.clear();
}

base::Result<sql::Found> lockSimulationById(sql::Database& store, std::string_view idStr, LockedSimulation& out,
                                const std::vector<std::string>& extraNames) {
  for (;;) {
    // The name first, as the delete and the upload read it (a NULL name fails
    // at column 0 like theirs); the id is the integer that keys the lock.
    std::string name;
    int64_t id = 0;
    base::Result<sql::Found> first =
        store.queryRow("SELECT name, id FROM simulations WHERE id = ?", {std::string(idStr)}, {&name, &id});
    if (!first.ok() || *first == sql::Found::NoRow) return first;
    std::vector<std::string> names = extraNames;
    names.push_back(name);
    SimulationLocks locks(std::move(names), id);
    std::string nameNow;
    base::Result<sql::Found> again = store.queryRow("SELECT name FROM simulations WHERE id = ?", {id}, {&nameNow});
    if (!again.ok() || *again == sql::Found::NoRow) return again;
    // Renamed between the two reads: the lock held is the wrong name's.
    if (nameNow != name) continue;
    out.id = id;
    out.name = std::move(name);
    out.locks = std::move(locks);
    return again;
  }
}

}  // namespace server::catalogue
