// PUT .../ID/rename: a new name for a simulation and its directory.
#include <sys/stat.h>

#include <array>

#include "http/error_answer.h"
#include "json/decode_record.h"
#include "server/api/answers.h"
#include "server/api/simulation_routes.h"
#include "server/catalogue/name_text.h"
#include "server/catalogue/rename_journal.h"
#include "server/api/request_text.h"
#include "server/catalogue/simulation_dir.h"
#include "server/catalogue/simulation_lock.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server::api {

void renameSimulation(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  std::string name;
  const std::array<json::Field, 1> fields = {{{"name", &name}}};
  bool decoded = json::decodeRecord(bodyReader(r), fields).ok();
  std::string newName = catalogue::trimUnicodeSpace(name);
  // The new name becomes a directory name: one plain name, no NUL byte.
  if (!decoded || !sys::isPlainName(newName)) {
    http::writeError(w, "Invalid request body or missing name", 400);
    return;
  }
  // The locks of the old and the new name and of the id: no other change can
  // touch either directory, or this row, until the rename is done.
  catalogue::LockedSimulation sim;
  // Any failure of the look-up answers as a missing row.
  base::Result<sql::Found> locked = catalogue::lockSimulationById(cat.store, cat.locks, idStr, sim, {newName});
  if (!locked.ok() || *locked == sql::Found::NoRow) {
    http::writeError(w, "Simulation not found", 404);
    return;
  }
  const std::string& oldName = sim.name;
  int64_t tempID = 0;
  base::Result<sql::Found> taken =
      cat.store.queryRow("SELECT id FROM simulations WHERE name = ?", {newName}, {&tempID});
  // A failed look-up is no conflict: the update below meets the name's
  // UNIQUE constraint if the name is taken after all.
  if (taken.ok() && *taken == sql::Found::Row) {
    http::writeError(w, "A simulation with that name already exists", 409);
    return;
  }
  // A stored name that isn't a plain name has no directory we may touch.
  bool oldIsPlain = sys::isPlainName(oldName);
  std::string oldDirPath = catalogue::simulationDir(cat.resultsRoot, oldName),
              newDirPath = catalogue::simulationDir(cat.resultsRoot, newName);
  struct stat st;
  // Whether this request moved or made the directory at the new name; one
  // that stood there already is not ours to carry off on a rollback.
  bool movedOrMade = true;
  if (base::Status noted = catalogue::noteRename(cat.store, oldName, newName); !noted.ok()) {
    sys::logError("Error noting rename:", noted.error());
    http::writeError(w, "Failed to update database", 500);
    return;
  }
  if (!oldIsPlain || ::stat(oldDirPath.c_str(), &st) != 0) {
    movedOrMade = ::lstat(newDirPath.c_str(), &st) != 0;
    // Not examined: without a directory the row still takes the new name.
    (void)sys::makeDirs(newDirPath, 0755);
  } else if (base::Status moved = sys::renameNoReplace(oldDirPath, newDirPath); !moved) {
    catalogue::dropRenameNote(cat.store, oldName);
    sys::logError("Error renaming directory:", moved.error());
    http::writeError(w, "Failed to rename results directory", 500);
    return;
  }
  base::Result<sql::Executed> updated =
      cat.store.execute("UPDATE simulations SET name = ? WHERE id = ?", {newName, sim.id});
  if (!updated.ok()) {
    // The move back is best effort: its outcome changes neither the answer
    // nor the log.
    if (oldIsPlain && movedOrMade) (void)sys::renameNoReplace(newDirPath, oldDirPath);
    catalogue::dropRenameNote(cat.store, oldName);
    sys::logError("Update simulation name error:", updated.error());
    http::writeError(w, "Failed to update database", 500);
    return;
  }
  catalogue::dropRenameNote(cat.store, oldName);
  cat.publishChange(catalogue::Change::Renamed, sim.id, newName, {{"from", oldName}});
  writeSuccess(w, "new_name", newName);
}

}  // namespace server::api
