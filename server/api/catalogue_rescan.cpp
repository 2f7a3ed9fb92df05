// POST /api/catalogue/ID/rescan: the start-up pass over one simulation
// directory while the server runs.
//
// Unlike at start-up, other requests run meanwhile. So the directory is done
// under its simulation's locks; its AVI videos are converted before any
// store transaction begins, and its rows are then replaced in one short
// transaction of its own, so no other request waits on the store while
// ffmpeg runs. Rows that already match the directory are left alone: a
// rescan that finds nothing changed changes nothing, resource ids included.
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

void rescanSimulation(const Catalogue& cat, http::ResponseWriter& w, http::Request&, const std::string& idStr) {
  int64_t id = 0;
  std::string name;
  // The 404 for a name that is no plain name comes before any lock.
  if (ApiStatus found = readCatalogueSimulation(cat, idStr, id, name); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  catalogue::LockedSimulation sim;
  if (ApiStatus found = simulationFound(catalogue::lockSimulationById(cat.store, cat.locks, std::to_string(id), sim)); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  // The name may have changed before the locks were ours.
  if (!sys::isPlainName(sim.name)) {
    http::writeError(w, "Simulation not found", 404);
    return;
  }
  // Not examined: a directory that can't be listed keeps its rows, and the
  // answer shows what stands there.
  if (!catalogue::renameInFlight(cat.store, sim.name) && catalogue::isRealDirectory(cat, sim.name))
    (void)catalogue::rescanDirectory(cat, sim.id, sim.name);
  // Answered after the locks are let go: a slow client holds up nobody.
  sim.locks.release();
  writeCatalogueFiles(cat, w, sim.id, sim.name);
}

}  // namespace server::api
