#include "server/catalogue/sync_results.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <set>
#include <vector>

#include "server/catalogue/simulation_dir.h"
#include "server/catalogue/simulation_lock.h"
#include "server/catalogue/transcoder.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server::catalogue {
namespace {

// Rows written per transaction. The pass runs before the server listens, so
// nothing else uses the store meanwhile; one commit per batch instead of one
// per row turns minutes of start-up into a fraction of a second, and a pass
// cut short by a crash is simply done again at the next start.
constexpr int kRowsPerCommit = 5000;

// A failed BEGIN is logged and the rows go on in autocommit, one by one. A
// failed COMMIT is logged and its transaction rolled back, so the next batch
// starts afresh; the rows of that batch are written again at the next start.
class Batch {
 public:
  explicit Batch(sql::Session& store) : store_(store) { begin(); }
  ~Batch() { commit(); }
  void wrote() {
    if (++rows_ % kRowsPerCommit == 0) {
      commit();
      begin();
    }
  }

 private:
  void begin() {
    base::Result<sql::Executed> begun = store_.execute("BEGIN");
    open_ = begun.ok();
    if (!begun.ok()) sys::logError("Error starting synchronisation batch:", begun.error());
  }
  void commit() {
    if (!open_) return;
    open_ = false;
    base::Result<sql::Executed> committed = store_.execute("COMMIT");
    if (committed.ok()) return;
    sys::logError("Error committing synchronisation batch:", committed.error());
    // Not examined: SQLite may already have rolled the transaction back.
    (void)store_.execute("ROLLBACK");
  }

  sql::Session& store_;
  bool open_ = false;
  int rows_ = 0;
};

void syncDirectory(const Catalogue& cat, sql::Session& store, Batch& batch, const std::string& simName) {
  const std::string& resultsRoot = cat.resultsRoot;
  // The directory's name, then the id of its row: held while the files are
  // registered and converted, like any other change of a simulation.
  SimulationLocks locks(cat.locks, {simName});
  base::Result<int64_t> simID = insertSimulation(store, simName);
  batch.wrote();
  // The failure is logged already; files must not be filed under no simulation.
  if (!simID.ok()) return;
  locks.lockId(*simID);
  // A directory that can't be listed keeps the rows it has.
  base::Result<std::vector<std::string>> names = collectStoredNames(cat.conversions, simulationDir(resultsRoot, simName));
  if (!names.ok()) return;
  // Not examined: a failed delete doesn't stop the registration of the files.
  (void)store.execute("DELETE FROM resources WHERE simulation_id = ?", {*simID});
  for (const auto& name : *names) {
    // Not examined: the pass registers what it can, file by file.
    (void)insertResource(store, *simID, name);
    batch.wrote();
  }
}

}  // namespace

base::Result<std::vector<std::string>> collectStoredNames(ConversionLocks& conversions, const std::string& simDir) {
  base::Result<std::vector<sys::DirEntry>> subFiles = sys::listDir(simDir);
  if (!subFiles) return subFiles.failure();
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& entry : *subFiles) {
    if (entry.isDir) continue;
    if (isConversionLeftover(entry.name)) {
      // A conversion was cut off: its output goes, and its AVI (which goes
      // only once the output stands at the MP4's name) is converted again.
      if (base::Status removed = sys::removeTree(simDir + "/" + entry.name); !removed)
        sys::logError("Error removing partial MP4:", removed.error());
      continue;
    }
    // Names that aren't AVI videos come back unchanged and untouched.
    std::string finalName = transcodeIfNeeded(conversions, simDir, entry.name);
    if (seen.insert(finalName).second) names.push_back(std::move(finalName));
  }
  return names;
}

base::Result<int64_t> insertSimulation(sql::Session& store, const std::string& name, bool* created) {
  if (created) *created = false;
  int64_t id = 0;
  base::Result<sql::Found> found = store.queryRow("SELECT id FROM simulations WHERE name = ?", {name}, {&id});
  if (!found.ok()) {
    sys::logError("Error selecting simulation:", found.error());
    return found.failure();
  }
  if (*found == sql::Found::Row) return id;
  base::Result<sql::Executed> inserted = store.execute("INSERT INTO simulations(name) VALUES(?)", {name});
  if (!inserted.ok()) {
    sys::logError("Error inserting simulation:", inserted.error());
    return inserted.failure();
  }
  if (created) *created = true;
  return inserted->lastInsertId;
}

base::Status insertResource(sql::Session& store, int64_t simID, const std::string& filename) {
  base::Result<sql::Executed> inserted =
      store.execute("INSERT INTO resources(simulation_id, filename) VALUES(?, ?)", {simID, filename});
  if (inserted.ok()) return {};
  sys::logError("Error inserting resource:", inserted.error());
  return inserted.failure();
}

base::Result<RootWalk> forEachResultsDir(const std::string& resultsRoot,
                                         const std::function<void(const std::string&)>& visit) {
  struct stat st;
  if (::stat(resultsRoot.c_str(), &st) != 0 && errno == ENOENT) {
    sys::logLine("Results directory does not exist, skipping sync");
    return RootWalk::NoRoot;
  }
  base::Result<std::vector<sys::DirEntry>> entries = sys::listDir(resultsRoot);
  if (!entries) {
    sys::logError("Error reading results directory:", entries.error());
    return entries.failure();
  }
  for (const auto& entry : *entries)
    if (entry.isDir) visit(entry.name);
  return RootWalk::Walked;
}

void syncResults(const Catalogue& cat) {
  bool walked;
  {
    sql::Session store = cat.store.session();
    Batch batch(store);
    base::Result<RootWalk> walk = forEachResultsDir(
        cat.resultsRoot, [&](const std::string& simName) { syncDirectory(cat, store, batch, simName); });
    walked = walk.ok() && *walk == RootWalk::Walked;
  }
  if (walked) sys::logLine(kSyncedLine);
}

}  // namespace server::catalogue
