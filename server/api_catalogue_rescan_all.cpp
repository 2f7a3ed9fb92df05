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
  std::string error;
  bool done = forEachResultsDir(
      cat.resultsRoot,
      [&](const std::string& simName) {
        // One directory's locks at a time: its name before anything is
        // looked at, then the id of its row. Under the name lock no rename,
        // creation or delete of that name is half done, and a directory that
        // a rename is moving (noted, but not ours to see yet) is skipped.
        SimulationLocks locks({simName});
        if (renameInFlight(cat.store, simName) || !isRealDirectory(cat, simName)) return;
        int64_t simID;
        {
          sql::Session store = cat.store.session();
          simID = insertSimulation(store, simName);
        }
        // The failure is logged already; files must not be filed under no simulation.
        if (simID == 0) return;
        locks.lockId(simID);
        ++simulations;
        if (std::optional<size_t> stored = rescanDirectory(cat, simID, simName)) resources += int64_t(*stored);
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
