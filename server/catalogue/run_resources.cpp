/*
 * Records a file in the resources table, looking for its row first so that a repeated upload of
 * one name adds none.
 */
#include "server/catalogue/run_resources.h"

#include "sys/log.h"

namespace server::catalogue {

void registerResource(sql::Database& store, int64_t simID, const std::string& filename) {
  // Only receives the selected column; whether a row came back is what decides.
  int64_t resID = 0;
  base::Result<sql::Found> found =
      store.queryRow("SELECT id FROM resources WHERE simulation_id = ? AND filename = ?", {simID, filename}, {&resID});
  // Registered already, or not to be told: no second row.
  if (!found.ok() || *found == sql::Found::Row) return;
  base::Result<sql::Executed> inserted =
      store.execute("INSERT INTO resources(simulation_id, filename) VALUES(?, ?)", {simID, filename});
  if (!inserted.ok()) sys::logError("Error inserting uploaded resource into db:", inserted.error());
}

}  // namespace server::catalogue
