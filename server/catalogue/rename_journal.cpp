/*
 * Keeps a row in the store for a rename in progress, and settles at start the rows left behind.
 * noteRename adds the row, dropRenameNote deletes by old name, and renameInFlight matches a name
 * on either side. finishPendingRenames judges a leftover by which of its two directories exists,
 * so it has to run after initRenameJournal has made the table.
 */
#include "server/catalogue/rename_journal.h"

#include <utility>
#include <vector>

#include "server/catalogue/simulation_dir.h"
#include "sys/log.h"

namespace server::catalogue {

void initRenameJournal(sql::Database& store) {
  base::Result<sql::Executed> created =
      store.execute("CREATE TABLE IF NOT EXISTS pending_renames (old_name TEXT, new_name TEXT)");
  if (!created.ok()) sys::logError("Error creating rename notes:", created.error());
}

base::Status noteRename(sql::Database& store, const std::string& oldName, const std::string& newName) {
  base::Result<sql::Executed> noted =
      store.execute("INSERT INTO pending_renames(old_name, new_name) VALUES(?, ?)", {oldName, newName});
  if (!noted.ok()) return noted.failure();
  return {};
}

void dropRenameNote(sql::Database& store, const std::string& oldName) {
  base::Result<sql::Executed> dropped = store.execute("DELETE FROM pending_renames WHERE old_name = ?", {oldName});
  if (!dropped.ok()) sys::logError("Error dropping rename note:", dropped.error());
}

// A query that fails gives false, the same answer as no note.
bool renameInFlight(sql::Database& store, const std::string& name) {
  int64_t one = 0;
  base::Result<sql::Found> noted =
      store.queryRow("SELECT 1 FROM pending_renames WHERE old_name = ? OR new_name = ?", {name, name}, {&one});
  return noted.ok() && *noted == sql::Found::Row;
}

void finishPendingRenames(const Catalogue& cat) {
  sql::Database& store = cat.store;
  std::vector<std::pair<std::string, std::string>> pending;
  base::Result<sql::Rows> rows = store.query("SELECT old_name, new_name FROM pending_renames", {});
  if (rows.ok()) {
    while (rows->next()) {
      std::string oldName, newName;
      if (rows->scan({&oldName, &newName}).ok()) pending.emplace_back(oldName, newName);
    }
  }
  // next() ends the loop at the last row and on an error alike; status() tells them apart. Pairs
  // read before an error are still settled below.
  if (!rows.ok() || !rows->status().ok())
    sys::logError("Error reading rename notes:", rows.ok() ? rows->status().error() : rows.error());
  // Closed before the loop below writes to the table this query reads.
  if (rows.ok()) rows->close();
  for (const auto& [oldName, newName] : pending) {
    // The directory moved but the row didn't follow: let the row follow now.
    if (simulationDirExists(cat.resultsRoot, newName) && !simulationDirExists(cat.resultsRoot, oldName)) {
      // Matches no row when the simulation's row had already been renamed and only the note was
      // left.
      base::Result<sql::Executed> updated =
          store.execute("UPDATE simulations SET name = ? WHERE name = ?", {newName, oldName});
      if (!updated.ok()) sys::logError("Update simulation name error:", updated.error());
    }
    dropRenameNote(store, oldName);
  }
}

}  // namespace server::catalogue
