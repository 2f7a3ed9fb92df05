/*
 * Keeps a table of renames in progress and, from it, repairs the simulation rows that a crash left
 * behind. A note goes in before the directory moves and comes out after the row is updated, so a
 * note still present at start marks a rename that was cut off. The results root then decides: only
 * the new name on disk means the row must follow.
 */
#include "server/rename_journal.h"

#include <utility>
#include <vector>

#include "server/simulation_dir.h"
#include "sys/log.h"

namespace server {

void initRenameJournal(sql::Database& store) {
  sql::ExecOutcome created = store.execute("CREATE TABLE IF NOT EXISTS pending_renames (old_name TEXT, new_name TEXT)");
  if (!created.ok) sys::logError("Error creating rename notes:", created.error);
}

bool noteRename(sql::Database& store, const std::string& oldName, const std::string& newName, std::string* error) {
  // The result gates the rename: without a stored note, a crash after the move could not be
  // repaired.
  sql::ExecOutcome noted =
      store.execute("INSERT INTO pending_renames(old_name, new_name) VALUES(?, ?)", {oldName, newName});
  if (!noted.ok) *error = noted.error;
  return noted.ok;
}

void dropRenameNote(sql::Database& store, const std::string& oldName) {
  sql::ExecOutcome dropped = store.execute("DELETE FROM pending_renames WHERE old_name = ?", {oldName});
  if (!dropped.ok) sys::logError("Error dropping rename note:", dropped.error);
}

bool renameInFlight(sql::Database& store, const std::string& name) {
  int64_t one = 0;
  return store.queryRow("SELECT 1 FROM pending_renames WHERE old_name = ? OR new_name = ?", {name, name}, {&one}).ok();
}

void finishPendingRenames(const Catalogue& cat) {
  sql::Database& store = cat.store;
  // The notes are copied out and the cursor closed before the loop below, which deletes from the
  // very table being read.
  std::vector<std::pair<std::string, std::string>> pending;
  std::string error;
  sql::Rows rows = store.query("SELECT old_name, new_name FROM pending_renames", {}, &error);
  while (rows.next()) {
    std::string oldName, newName;
    if (rows.scan({&oldName, &newName}).ok()) pending.emplace_back(oldName, newName);
  }
  // Two sources of failure: starting the query, or stepping through its rows. Notes read before a
  // failure are still worked off.
  if (!error.empty() || !rows.error().empty())
    sys::logError("Error reading rename notes:", error.empty() ? rows.error() : error);
  rows.close();
  for (const auto& [oldName, newName] : pending) {
    // The directory moved but the row didn't follow: let the row follow now.
    if (simulationDirExists(cat.resultsRoot, newName) && !simulationDirExists(cat.resultsRoot, oldName)) {
      // Example: a note a -> b with only b on disk turns the row named a into b. With a still on
      // disk the move never happened, and the row is left alone.
      sql::ExecOutcome updated =
          store.execute("UPDATE simulations SET name = ? WHERE name = ?", {newName, oldName});
      if (!updated.ok) sys::logError("Update simulation name error:", updated.error);
    }
    dropRenameNote(store, oldName);
  }
}

}  // namespace server
