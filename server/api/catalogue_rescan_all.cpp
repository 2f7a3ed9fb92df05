// POST /api/catalogue/rescan: the whole start-up pass while the server runs,
// one directory at a time, each as the rescan of one simulation does it.
#include "http/error_answer.h"
#include "json/writer.h"
#include "server/api/answers.h"
#include "server/api/catalogue_routes.h"
#include "server/catalogue/rename_journal.h"
#include "server/catalogue/rescan_directory.h"
#include "server/catalogue/simulation_lock.h"
#include "server/catalogue/sync_results.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server::api {

void rescanAll(const Catalogue& cat, http::ResponseWriter& w, http::Request&) {
  int64_t simulations = 0, resources = 0;
  base::Result<catalogue::RootWalk> walk = catalogue::forEachResultsDir(cat.resultsRoot, [&](const std::string& simName) {
    // One directory's locks at a time: its name before anything is looked
    // at, then the id of its row. Under the name lock no rename, creation or
    // delete of that name is half done, and a directory that a rename is
    // moving (noted, but not ours to see yet) is skipped.
    catalogue::SimulationLocks locks(cat.locks, {simName});
    if (catalogue::renameInFlight(cat.store, simName) || !catalogue::isRealDirectory(cat, simName)) return;
    bool created = false;
    base::Result<int64_t> simID = [&] {
      sql::Session store = cat.store.session();
      return catalogue::insertSimulation(store, simName, &created);
    }();
    // The failure is logged already; files must not be filed under no simulation.
    if (!simID.ok()) return;
    if (created) cat.publishChange(catalogue::Change::Created, *simID, simName);
    locks.lockId(*simID);
    ++simulations;
    if (base::Result<size_t> stored = catalogue::rescanDirectory(cat, *simID, simName); stored.ok())
      resources += int64_t(*stored);
  });
  if (!walk.ok()) {
    writeFailure(w, systemFailure(walk.failure()));
    return;
  }
  if (*walk == catalogue::RootWalk::Walked) sys::logLine(catalogue::kSyncedLine);
  json::Writer out;
  json::writeSortedObject(out, {{"simulations", simulations}, {"resources", resources}});
  writeJson(w, out);
}

}  // namespace server::api
