// POST /api/catalogue/rescan: the whole start-up pass while the server runs,
// one directory at a time, each as the rescan of one simulation does it.
#include "http/error_answer.h"
#include "json/writer.h"
#include "server/answers.h"
#include "server/api_catalogue.h"
#include "server/rename_journal.h"
#include "server/rescan_directory.h"
#include "server/simulation_lock.h"
#include "server/sync_results.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server {

void rescanAll(const Catalogue& cat, http::ResponseWriter& w, http::Request&) {
  int64_t simulations = 0, resources = 0;
  base::Result<RootWalk> walk = forEachResultsDir(cat.resultsRoot, [&](const std::string& simName) {
    // One directory's locks at a time: its name before anything is looked
    // at, then the id of its row. Under the name lock no rename, creation or
    // delete of that name is half done, and a directory that a rename is
    // moving (noted, but not ours to see yet) is skipped.
    SimulationLocks locks({simName});
    if (renameInFlight(cat.store, simName) || !isRealDirectory(cat, simName)) return;
    base::Result<int64_t> simID = [&] {
      sql::Session store = cat.store.session();
      return insertSimulation(store, simName);
    }();
    // The failure is logged already; files must not be filed under no simulation.
    if (!simID.ok()) return;
    locks.lockId(*simID);
    ++simulations;
    if (base::Result<size_t> stored = rescanDirectory(cat, *simID, simName); stored.ok())
      resources += int64_t(*stored);
  });
  if (!walk.ok()) {
    http::writeError(w, walk.error(), 500);
    return;
  }
  if (*walk == RootWalk::Walked) sys::logLine(kSyncedLine);
  json::Writer out;
  json::writeSortedObject(out, {{"simulations", simulations}, {"resources", resources}});
  writeJson(w, out);
}

}  // namespace server
