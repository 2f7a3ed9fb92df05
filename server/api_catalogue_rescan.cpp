// POST /api/catalogue/ID/rescan and POST /api/catalogue/rescan: the start-up
// pass over one simulation directory, or over the whole results root, while
// the server runs.
//
// Unlike at start-up, other requests run meanwhile. So each directory is
// done under its simulation's locks, one directory at a time; its AVI videos
// are converted before any store transaction begins, and its rows are then
// replaced in one short transaction of its own, so no other request waits
// on the store while ffmpeg runs. Rows that already match the directory are
// left alone: a rescan that finds nothing changed changes nothing, resource
// ids included.
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "http/error_answer.h"
#include "json/writer.h"
#include "server/answers.h"
#include "server/api_catalogue.h"
#include "server/db.h"
#include "server/rename_journal.h"
#include "server/simulation_dir.h"
#include "server/simulation_lock.h"
#include "server/sync_results.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server {
namespace {

// The start-up pass visits real directories only, never links to one.
bool isRealDirectory(const std::string& simName) {
  struct stat st;
  return ::lstat(simulationDir(simName).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameRows(int64_t simID, const std::vector<std::string>& names) {
  std::vector<std::string> stored;
  std::string error;
  sql::Rows rows = db->query("SELECT filename FROM resources WHERE simulation_id = ? ORDER BY id", {simID}, &error);
  while (rows.next()) {
    std::string name;
    if (!rows.scan({&name}).ok()) return false;
    stored.push_back(std::move(name));
  }
  return error.empty() && stored == names;
}

// Replaces the simulation's resource rows by `names`, all or nothing.
void writeRows(int64_t simID, const std::vector<std::string>& names) {
  if (sameRows(simID, names)) return;
  sql::Session store = db->session();
  // IMMEDIATE takes the write lock up front, so a busy store is waited for
  // here rather than failing half-way.
  if (sql::ExecOutcome begun = store.execute("BEGIN IMMEDIATE"); !begun.ok) {
    sys::logError("Rescan error:", begun.error);
    return;
  }
  sql::ExecOutcome deleted = store.execute("DELETE FROM resources WHERE simulation_id = ?", {simID});
  if (deleted.ok) {
    for (const auto& name : names) insertResource(store, simID, name);
    sql::ExecOutcome committed = store.execute("COMMIT");
    if (committed.ok) return;
    sys::logError("Rescan error:", committed.error);
  } else {
    sys::logError("Rescan error:", deleted.error);
  }
  [[maybe_unused]] sql::ExecOutcome undone = store.execute("ROLLBACK");
}

// One directory, its simulation's locks held by the caller: the number of
// stored names, or nothing when it can't be listed (its rows are kept, as
// the start-up pass keeps them).
std::optional<size_t> rescanDirectory(int64_t simID, const std::string& simName) {
  std::vector<std::string> names;
  if (!collectStoredNames(simulationDir(simName), names)) return std::nullopt;
  writeRows(simID, names);
  return names.size();
}

}  // namespace

void rescanSimulation(http::ResponseWriter& w, http::Request&, const std::string& idStr) {
  int64_t id = 0;
  std::string name;
  // The 404 for a name that is no plain name comes before any lock.
  if (!readCatalogueSimulation(w, idStr, id, name)) return;
  LockedSimulation sim;
  if (!answerUnlessFound(w, lockSimulationById(std::to_string(id), sim))) return;
  // The name may have changed before the locks were ours.
  if (!sys::isPlainName(sim.name)) {
    http::writeError(w, "Simulation not found", 404);
    return;
  }
  if (!renameInFlight(sim.name) && isRealDirectory(sim.name)) rescanDirectory(sim.id, sim.name);
  // Answered after the locks are let go: a slow client holds up nobody.
  sim.locks.release();
  writeCatalogueFiles(w, sim.id, sim.name);
}

void rescanAll(http::ResponseWriter& w, http::Request&) {
  int64_t simulations = 0, resources = 0;
  std::string error;
  bool done = forEachResultsDir(
      [&](const std::string& simName) {
        // One directory's locks at a time: its name before anything is
        // looked at, then the id of its row. Under the name lock no rename,
        // creation or delete of that name is half done, and a directory that
        // a rename is moving (noted, but not ours to see yet) is skipped.
        SimulationLocks locks({simName});
        if (renameInFlight(simName) || !isRealDirectory(simName)) return;
        int64_t simID;
        {
          sql::Session store = db->session();
          simID = insertSimulation(store, simName);
        }
        // The failure is logged already; files must not be filed under no simulation.
        if (simID == 0) return;
        locks.lockId(simID);
        ++simulations;
        if (std::optional<size_t> stored = rescanDirectory(simID, simName)) resources += int64_t(*stored);
      },
      &error);
  if (done) {
    sys::logLine(kSyncedLine);
  } else if (!error.empty()) {
    http::writeError(w, error, 500);
    return;
  }
  json::Writer out;
  json::writeSortedObject(out, {{"simulations", simulations}, {"resources", resources}});
  writeJson(w, out);
}

}  // namespace server
