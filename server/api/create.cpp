// Creation: a posted run configuration becomes a simulation named
// simulation_N with its own directory, unless the very same text exists.
#include <mutex>
#include <vector>

#include "http/error_answer.h"
#include "server/api/answers.h"
#include "server/api/simulation_routes.h"
#include "server/api/request_text.h"
#include "server/catalogue/search_pattern.h"
#include "server/catalogue/simulation_dir.h"
#include "server/catalogue/simulation_lock.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server::api {
namespace {

// Creations run one at a time, from the duplicate look-up to the insert:
// otherwise two at once could pick the same name, or store one
// configuration twice.
std::mutex creationMutex;

// Found::NoRow when no simulation has that name.
base::Result<sql::Found> lookUpName(sql::Database& store, const std::string& name) {
  int64_t takenBy = 0;
  return store.queryRow("SELECT id FROM simulations WHERE name = ?", {name}, {&takenBy});
}

// simulation_(R+1), simulation_(R+2), ... where R counts every row: the
// first free one, unless a look-up fails.
base::Result<std::string> chooseName(sql::Database& store) {
  int64_t count = 0;
  // Not examined: when the count fails the candidates start at simulation_1.
  (void)store.queryRow("SELECT COUNT(*) FROM simulations", {}, {&count});
  for (;;) {
    std::string name = "simulation_" + std::to_string(count + 1);
    base::Result<sql::Found> found = lookUpName(store, name);
    if (!found.ok()) return found.failure();
    if (*found == sql::Found::NoRow) return name;
    ++count;
  }
}

void writeIdAndName(http::ResponseWriter& w, int64_t id, const std::string& name) {
  json::Writer out;
  json::writeSortedObject(out, {{"id", id}, {"name", name}});
  writeJson(w, out);
}

}  // namespace

void createSimulation(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  allowAnyOrigin(w);
  if (r.method == "OPTIONS") {
    writePreflight(w, "POST");
    return;
  }
  if (r.method != "POST") {
    http::writeError(w, "Method not allowed", 405);
    return;
  }
  std::string configStr;
  if (!readWholeBody(r, kMaxCreationBody, configStr)) {
    w.closeAfter();
    http::writeError(w, "Failed to read request body", 400);
    return;
  }
  if (configStr.empty()) {
    http::writeError(w, "Config cannot be empty", 400);
    return;
  }
  catalogue::ConfigCheck check = catalogue::checkConfig(configStr);
  if (check == catalogue::ConfigCheck::Invalid) {
    http::writeError(w, "Invalid configuration format: must be valid JSON", 400);
    return;
  }
  if (check == catalogue::ConfigCheck::NoPattern) {
    http::writeError(w, "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)", 400);
    return;
  }

  // A configuration may be 64 MiB: it moves into the statements' parameters
  // once rather than being copied into each.
  std::vector<sql::Param> byConfig;
  byConfig.emplace_back(std::move(configStr));

  std::lock_guard lock(creationMutex);
  int64_t existingID = 0;
  std::string existingName;
  // A failed look-up goes on as if none were found: the insert tells.
  base::Result<sql::Found> existing =
      cat.store.queryRow("SELECT id, name FROM simulations WHERE config = ?", byConfig, {&existingID, &existingName});
  if (existing.ok() && *existing == sql::Found::Row) {
    writeIdAndName(w, existingID, existingName);
    return;
  }
  // The new name's lock, held until its directory stands: a delete still
  // removing an old directory of that name finishes first, and a rename to
  // the name that got in first makes us choose again.
  std::string newName;
  catalogue::SimulationLocks nameLock;
  for (;;) {
    base::Result<std::string> chosen = chooseName(cat.store);
    if (!chosen.ok()) {
      sys::logError("Select simulation name error:", chosen.error());
      http::writeError(w, "Failed to create", 500);
      return;
    }
    newName = std::move(chosen).value();
    nameLock = catalogue::SimulationLocks({newName});
    // Taken meanwhile, or not to be told: choose again.
    base::Result<sql::Found> again = lookUpName(cat.store, newName);
    if (again.ok() && *again == sql::Found::NoRow) break;
    nameLock.release();
  }
  std::vector<sql::Param> row;
  row.emplace_back(newName);
  row.push_back(std::move(byConfig.front()));
  base::Result<sql::Executed> inserted = cat.store.execute("INSERT INTO simulations(name, config) VALUES(?, ?)", row);
  if (!inserted.ok()) {
    sys::logError("Insert simulation error:", inserted.error());
    http::writeError(w, "Failed to create", 500);
    return;
  }
  nameLock.lockId(inserted->lastInsertId);
  // The directory's outcome is not examined: the row is the simulation.
  (void)sys::makeDirs(catalogue::simulationDir(cat.resultsRoot, newName), 0755);
  writeIdAndName(w, inserted->lastInsertId, newName);
}

}  // namespace server::api
