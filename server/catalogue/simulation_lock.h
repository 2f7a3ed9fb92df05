// Locks for changes that span a simulation's row and its directory (create,
// rename, delete, upload, conversion, the start-up pass and rescans).
//
// Two kinds of lock, both held until the holder lets go:
//   - a name lock per simulation directory name (the bytes of the name), so
//     two requests never touch one directory at once, whichever rows point
//     there at the moment;
//   - an id lock per simulation, keyed by the integer id read from its row,
//     never by the id text of a request ("1", "01" and "1\t" are one lock).
//
// One order for every holder, so nothing can deadlock: all name locks first,
// in byte order of the names, then at most one id lock. A holder never asks
// for a name once it holds an id.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/database.h"

namespace server::catalogue {

// Every held name and id of one catalogue in one table under one mutex: a
// lock is an entry, and waiters sleep until the entry they want is gone.
// Holders are few and hold for the length of one change, so one condition
// variable serves all. The Catalogue holds the table its changes share.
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

// A set of held locks, released when the object goes (or on release()).
class SimulationLocks {
 public:
  SimulationLocks() = default;  // holds nothing
  // Takes the locks of `names` (each once, in byte order), then of `id`, in `table`.
  SimulationLocks(LockTable& table, std::vector<std::string> names, std::optional<int64_t> id = std::nullopt);
  SimulationLocks(SimulationLocks&& other) noexcept;
  SimulationLocks& operator=(SimulationLocks&& other) noexcept;
  SimulationLocks(const SimulationLocks&) = delete;
  SimulationLocks& operator=(const SimulationLocks&) = delete;
  ~SimulationLocks();

  // Adds the id lock once the names are held, for holders that learn the id
  // only after locking the name (a creation once its row is in, the start-up
  // pass and rescans once the name's row is found or made). At most one.
  void lockId(int64_t id);
  void release();

 private:
  LockTable* table_ = nullptr;
  std::vector<std::string> names_;
  std::optional<int64_t> id_;
};

// A simulation whose name and id are locked; `name` is what its row says
// while the locks are held.
struct LockedSimulation {
  int64_t id = 0;
  std::string name;
  SimulationLocks locks;
};

// For handlers that start from an id text: reads the row's name and id,
// locks that name together with `extraNames` (a rename's new name), then the
// id, and reads the row again; when the name changed meanwhile it lets go and
// starts over. Ok with `out` filled and locked; the no-row outcome when no
// row has that id (also when it was deleted while waiting); else the store's
// failure. Nothing is held unless the row was found.
base::Result<sql::Found> lockSimulationById(sql::Database& store, LockTable& table, std::string_view idStr,
                                            LockedSimulation& out, const std::vector<std::string>& extraNames = {});

}  // namespace server::catalogue
