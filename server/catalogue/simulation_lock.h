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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/database.h"

namespace server::catalogue {

// A set of held locks, released when the object goes (or on release()).
class SimulationLocks {
 public:
  SimulationLocks() = default;  // holds nothing
  // Takes the locks of `names` (each once, in byte order), then of `id`.
  explicit SimulationLocks(std::vector<std::string> names, std::optional<int64_t> id = std::nullopt);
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
base::Result<sql::Found> lockSimulationById(sql::Database& store, std::string_view idStr, LockedSimulation& out,
                                              const std::vector<std::string>& extraNames = {});

}  // namespace server::catalogue
