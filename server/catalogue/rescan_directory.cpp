// One simulation directory's rescan: its AVI videos converted, then its
// resource rows replaced in one short transaction when they differ.
#include "server/catalogue/rescan_directory.h"

#include <sys/stat.h>

#include "server/catalogue/simulation_dir.h"
#include "server/catalogue/sync_results.h"
#include "sys/log.h"

namespace server::catalogue {
namespace {

bool sameRows(sql::Database& db, int64_t simID, const std::vector<std::string>& names) {
  std::vector<std::string> stored;
  base::Result<sql::Rows> rows =
      db.query("SELECT filename FROM resources WHERE simulation_id = ? ORDER BY id", {simID});
  if (!rows.ok()) return false;
  while (rows->next()) {
    std::string name;
    if (!rows->scan({&name}).ok()) return false;
    stored.push_back(std::move(name));
  }
  return rows->status().ok() && stored == names;
}

// Inside the caller's transaction. Each failure is logged where it happens,
// and the first one ends the replacement, so that the caller rolls back
// rather than commit a part of the names.
base::Status replaceRows(sql::Session& store, int64_t simID, const std::vector<std::string>& names) {
  base::Result<sql::Executed> deleted = store.execute("DELETE FROM resources WHERE simulation_id = ?", {simID});
  if (!deleted.ok()) {
    sys::logError("Rescan error:", deleted.error());
    return deleted.failure();
  }
  for (const auto& name : names)
    if (base::Status inserted = insertResource(store, simID, name); !inserted.ok()) return inserted;
  return {};
}

// Replaces the simulation's resource rows by `names`, all or nothing;
// true when they were replaced.
bool writeRows(sql::Database& db, int64_t simID, const std::vector<std::string>& names) {
  if (sameRows(db, simID, names)) return false;
  sql::Session store = db.session();
  // IMMEDIATE takes the write lock up front, so a busy store is waited for
  // here rather than failing half-way.
  if (base::Result<sql::Executed> begun = store.execute("BEGIN IMMEDIATE"); !begun.ok()) {
    sys::logError("Rescan error:", begun.error());
    return false;
  }
  if (replaceRows(store, simID, names).ok()) {
    base::Result<sql::Executed> committed = store.execute("COMMIT");
    if (committed.ok()) return true;
    sys::logError("Rescan error:", committed.error());
  }
  // Not examined: SQLite may already have rolled the transaction back.
  (void)store.execute("ROLLBACK");
  return false;
}

}  // namespace

bool isRealDirectory(const Catalogue& cat, const std::string& simName) {
  struct stat st;
  return ::lstat(simulationDir(cat.resultsRoot, simName).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<size_t> rescanDirectory(const Catalogue& cat, int64_t simID, const std::string& simName) {
  base::Result<std::vector<std::string>> names = collectStoredNames(cat.conversions, simulationDir(cat.resultsRoot, simName));
  if (!names.ok()) return names.failure();
  // Only a rescan that changed the rows is news to listeners.
  if (writeRows(cat.store, simID, *names))
    cat.publishChange(Change::Stored, simID, simName, {{"files", int64_t(names->size())}});
  return names->size();
}

}  // namespace server::catalogue
