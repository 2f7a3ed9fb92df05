#include "server/rename_journal.h"

#include <utility>
#include <vector>

#include "server/db.h"
#include "server/simulation_dir.h"
#include "sys/log.h"

namespace server {

void initRenameJournal() {
  sql::ExecOutcome created = db->execute("CREATE TABLE IF NOT EXISTS pending_renames (old_name TEXT, new_name TEXT)");
  if (!created.ok) sys::logError("Error creating rename notes:", created.error);
}

bool noteRename(const std::string& oldName, const std::string& newName, std::string* error) {
  sql::ExecOutcome noted =
      db->execute("INSERT INTO pending_renames(old_name, new_name) VALUES(?, ?)", {oldName, newName});
  if (!noted.ok) *error = noted.error;
  return noted.ok;
}

void dropRenameNote(const std::string& oldName) {
  sql::ExecOutcome dropped = db->execute("DELETE FROM pending_renames WHERE old_name = ?", {oldName});
  if (!dropped.ok) sys::logError("Error dropping rename note:", dropped.error);
}

void finishPendingRenames() {
  std::vector<std::pair<std::string, std::string>> pending;
  std::string error;
  sql::Rows rows = db->query("SELECT old_name, new_name FROM pending_renames", {}, &error);
  while (rows.next()) {
    std::string oldName, newName;
    if (rows.scan({&oldName, &newName}).ok()) pending.emplace_back(oldName, newName);
  }
  if (!error.empty() || !rows.error().empty())
    sys::logError("Error reading rename notes:", error.empty() ? rows.error() : error);
  rows.close();
  for (const auto& [oldName, newName] : pending) {
    // The directory moved but the row didn't follow: let the row follow now.
    if (simulationDirExists(newName) && !simulationDirExists(oldName)) {
      sql::ExecOutcome updated =
          db->execute("UPDATE simulations SET name = ? WHERE name = ?", {newName, oldName});
      if (!updated.ok) sys::logError("Update simulation name error:", updated.error);
    }
    dropRenameNote(oldName);
  }
}

}  // namespace server
