// Changes to one simulation: its timings, its name, its removal.
#include <sys/stat.h>

#include <array>

#include "http/error_answer.h"
#include "json/decode_record.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/db.h"
#include "server/name_text.h"
#include "server/rename_journal.h"
#include "server/simulation_dir.h"
#include "server/request_text.h"
#include "server/simulation_lock.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server {

void updateSimulationTime(http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  std::optional<double> searchTime, totalTime;
  const std::array<json::Field, 2> fields = {{{"search_time", &searchTime}, {"total_time", &totalTime}}};
  if (!json::decodeRecord(bodyReader(r), fields).ok()) {
    http::writeError(w, "Invalid request body", 400);
    return;
  }
  if (!searchTime || !totalTime) {
    http::writeError(w, "Missing search_time or total_time", 400);
    return;
  }
  sql::ExecOutcome updated = db->execute("UPDATE simulations SET search_time = ?, total_time = ? WHERE id = ?",
                                         {*searchTime, *totalTime, idStr});
  if (!updated.ok) {
    sys::logError("Update simulation error:", updated.error);
    http::writeError(w, "Failed to update", 500);
    return;
  }
  // An id that names no row changed nothing: that is no success.
  if (updated.changes == 0) {
    http::writeError(w, "Simulation not found", 404);
    return;
  }
  writeSuccess(w);
}

void renameSimulation(http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  std::string name;
  const std::array<json::Field, 1> fields = {{{"name", &name}}};
  bool decoded = json::decodeRecord(bodyReader(r), fields).ok();
  std::string newName = trimUnicodeSpace(name);
  // The new name becomes a directory name: one plain name, no NUL byte.
  if (!decoded || !sys::isPlainName(newName)) {
    http::writeError(w, "Invalid request body or missing name", 400);
    return;
  }
  // The locks of the old and the new name and of the id: no other change can
  // touch either directory, or this row, until the rename is done.
  LockedSimulation sim;
  if (!lockSimulationById(idStr, sim, {newName}).ok()) {
    http::writeError(w, "Simulation not found", 404);
    return;
  }
  const std::string& oldName = sim.name;
  int64_t tempID = 0;
  if (db->queryRow("SELECT id FROM simulations WHERE name = ?", {newName}, {&tempID}).ok()) {
    http::writeError(w, "A simulation with that name already exists", 409);
    return;
  }
  // A stored name that isn't a plain name has no directory we may touch.
  bool oldIsPlain = sys::isPlainName(oldName);
  std::string oldDirPath = simulationDir(oldName), newDirPath = simulationDir(newName);
  struct stat st;
  std::string error;
  // Whether this request moved or made the directory at the new name; one
  // that stood there already is not ours to carry off on a rollback.
  bool movedOrMade = true;
  if (!noteRename(oldName, newName, &error)) {
    sys::logError("Error noting rename:", error);
    http::writeError(w, "Failed to update database", 500);
    return;
  }
  if (!oldIsPlain || ::stat(oldDirPath.c_str(), &st) != 0) {
    movedOrMade = ::lstat(newDirPath.c_str(), &st) != 0;
    // Not examined: without a directory the row still takes the new name.
    (void)sys::makeDirs(newDirPath, 0755);
  } else if (base::Status moved = sys::renameNoReplace(oldDirPath, newDirPath); !moved) {
    dropRenameNote(oldName);
    sys::logError("Error renaming directory:", moved.error());
    http::writeError(w, "Failed to rename results directory", 500);
    return;
  }
  sql::ExecOutcome updated = db->execute("UPDATE simulations SET name = ? WHERE id = ?", {newName, sim.id});
  if (!updated.ok) {
    // The move back is best effort: its outcome changes neither the answer
    // nor the log.
    if (oldIsPlain && movedOrMade) (void)sys::renameNoReplace(newDirPath, oldDirPath);
    dropRenameNote(oldName);
    sys::logError("Update simulation name error:", updated.error);
    http::writeError(w, "Failed to update database", 500);
    return;
  }
  dropRenameNote(oldName);
  writeSuccess(w, "new_name", newName);
}

void deleteSimulation(http::ResponseWriter& w, http::Request&, const std::string& idStr) {
  // Held until the tree is gone, so a creation that reuses the name waits
  // and its new directory is never the one removed.
  LockedSimulation sim;
  if (!answerUnlessFound(w, lockSimulationById(idStr, sim))) return;
  const std::string& name = sim.name;
  sql::ExecOutcome resources = db->execute("DELETE FROM resources WHERE simulation_id = ?", {sim.id});
  if (!resources.ok) sys::logError("Warning: Error deleting resources map from DB:", resources.error);
  sql::ExecOutcome row = db->execute("DELETE FROM simulations WHERE id = ?", {sim.id});
  if (!row.ok) {
    sys::logError("Error deleting simulation from DB:", row.error);
    http::writeError(w, "Failed to delete from database", 500);
    return;
  }
  // A stored name that isn't a plain name is never joined into a path.
  if (simulationDirExists(name)) {
    if (base::Status removed = sys::removeTree(simulationDir(name)); !removed)
      sys::logError("Warning: Failed fully deleting physical directory items:", removed.error());
  }
  writeSuccess(w);
}

}  // namespace server
