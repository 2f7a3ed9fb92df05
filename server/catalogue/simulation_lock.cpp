#include "server/catalogue/simulation_lock.h"

#include <algorithm>


namespace server::catalogue {

SimulationLocks::SimulationLocks(LockTable& table, std::vector<std::string> names, std::optional<int64_t> id)
    : table_(&table), names_(std::move(names)) {
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  for (const std::string& name : names_) table_->lockName(name);
  if (id) lockId(*id);
}

SimulationLocks::SimulationLocks(SimulationLocks&& other) noexcept
    : table_(other.table_), names_(std::move(other.names_)), id_(other.id_) {
  other.names_.clear();
  other.id_.reset();
}

SimulationLocks& SimulationLocks::operator=(SimulationLocks&& other) noexcept {
  if (this != &other) {
    release();
    table_ = other.table_;
    names_ = std::move(other.names_);
    id_ = other.id_;
    other.names_.clear();
    other.id_.reset();
  }
  return *this;
}

SimulationLocks::~SimulationLocks() { release(); }

void SimulationLocks::lockId(int64_t id) {
  table_->lockId(id);
  id_ = id;
}

void SimulationLocks::release() {
  // The reverse of the taking order.
  if (id_) table_->unlockId(*id_);
  id_.reset();
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) table_->unlockName(*it);
  names_.clear();
}

base::Result<sql::Found> lockSimulationById(sql::Database& store, LockTable& table, std::string_view idStr,
                                            LockedSimulation& out, const std::vector<std::string>& extraNames) {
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
    SimulationLocks locks(table, std::move(names), id);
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
