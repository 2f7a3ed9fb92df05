// DELETE .../ID: removes a simulation's rows and then its directory.
#include "http/error_answer.h"
#include "server/api/answers.h"
#include "server/api/simulation_routes.h"
#include "server/catalogue/records_store.h"
#include "server/catalogue/simulation_dir.h"
#include "server/catalogue/simulation_lock.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server::api {

void deleteSimulation(const Catalogue& cat, http::ResponseWriter& w, http::Request&, const std::string& idStr) {
  // Held until the tree is gone, so a creation that reuses the name waits
  // and its new directory is never the one removed.
  catalogue::LockedSimulation sim;
  if (ApiStatus found = simulationFound(catalogue::lockSimulationById(cat.store, cat.locks, idStr, sim)); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  const std::string& name = sim.name;
  // The rows and the run's records go in one transaction, so no record
  // outlives its row; a record write waits on the id lock held here.
  sql::Session session = cat.store.session();
  base::Result<sql::Executed> begun = session.execute("BEGIN IMMEDIATE");
  if (!begun.ok()) {
    sys::logError("Error deleting simulation from DB:", begun.error());
    http::writeError(w, "Failed to delete from database", 500);
    return;
  }
  base::Result<sql::Executed> resources = session.execute("DELETE FROM resources WHERE simulation_id = ?", {sim.id});
  if (!resources.ok()) sys::logError("Warning: Error deleting resources map from DB:", resources.error());
  base::Status records = catalogue::deleteRunRecords(session, sim.id);
  base::Result<sql::Executed> row =
      records.ok() ? session.execute("DELETE FROM simulations WHERE id = ?", {sim.id}) : base::Result<sql::Executed>(records.failure());
  if (row.ok()) row = session.execute("COMMIT");
  if (!row.ok()) {
    // Not examined: a failed rollback keeps nothing the commit didn't.
    (void)session.execute("ROLLBACK");
    sys::logError("Error deleting simulation from DB:", row.error());
    http::writeError(w, "Failed to delete from database", 500);
    return;
  }
  // A stored name that isn't a plain name is never joined into a path.
  if (catalogue::simulationDirExists(cat.resultsRoot, name)) {
    if (base::Status removed = sys::removeTree(catalogue::simulationDir(cat.resultsRoot, name)); !removed)
      sys::logError("Warning: Failed fully deleting physical directory items:", removed.error());
  }
  cat.publishChange(catalogue::Change::Deleted, sim.id, name);
  writeSuccess(w);
}

}  // namespace server::api
