// Creation: a posted run configuration becomes a simulation named
// simulation_N with its own directory, unless the very same text exists.
#include <mutex>
#include <vector>

#include "http/error_answer.h"
#include "server/api/answers.h"
#include "server/api/creation.h"
#include "server/api/simulation_routes.h"
#include "server/api/request_text.h"
#include "server/catalogue/search_pattern.h"
#include "server/catalogue/simulation_dir.h"
#include "server/catalogue/simulation_lock.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server::api {
namespace {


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
  if (ApiStatus checked = checkCreationConfig(configStr); !checked.ok()) {
    writeFailure(w, checked.failure());
    return;
  }
  ApiResult<Created> created = createRun(cat, CreationRequest{std::move(configStr), std::nullopt, false});
  if (!created.ok()) {
    writeFailure(w, created.failure());
    return;
  }
  writeIdAndName(w, created->id, created->name);
}

ApiStatus checkCreationConfig(std::string_view config) {
  if (config.empty()) return refuse(Refused::BadRequest, "Config cannot be empty");
  catalogue::ConfigCheck check = catalogue::checkConfig(config);
  if (check == catalogue::ConfigCheck::Invalid)
    return refuse(Refused::BadRequest, "Invalid configuration format: must be valid JSON");
  if (check == catalogue::ConfigCheck::NoPattern)
    return refuse(Refused::BadRequest, "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)");
  return {};
}

ApiResult<Created> createRun(const Catalogue& cat, CreationRequest request) {
  // A configuration may be 64 MiB: it moves into the statements' parameters
  // once rather than being copied into each.
  std::vector<sql::Param> byConfig;
  byConfig.emplace_back(std::move(request.config));

  std::lock_guard lock(cat.creation);
  if (!request.fresh) {
    int64_t existingID = 0;
    std::string existingName;
    // A failed look-up goes on as if none were found: the insert tells.
    base::Result<sql::Found> existing =
        cat.store.queryRow("SELECT id, name FROM simulations WHERE config = ?", byConfig, {&existingID, &existingName});
    if (existing.ok() && *existing == sql::Found::Row) return Created{existingID, existingName, true};
  }
  // The new name's lock, held until its directory stands: a delete still
  // removing an old directory of that name finishes first, and a rename to
  // the name that got in first makes us choose again.
  std::string newName;
  catalogue::SimulationLocks nameLock;
  if (request.name) {
    newName = std::move(*request.name);
    nameLock = catalogue::SimulationLocks(cat.locks, {newName});
    base::Result<sql::Found> taken = lookUpName(cat.store, newName);
    // A failed look-up is no conflict: the insert meets the UNIQUE name.
    if (taken.ok() && *taken == sql::Found::Row)
      return refuse(Refused::Conflict, "A simulation with that name already exists");
  } else {
    for (;;) {
      base::Result<std::string> chosen = chooseName(cat.store);
      if (!chosen.ok()) {
        sys::logError("Select simulation name error:", chosen.error());
        return refuse(Refused::Internal, "Failed to create");
      }
      newName = std::move(chosen).value();
      nameLock = catalogue::SimulationLocks(cat.locks, {newName});
      // Taken meanwhile, or not to be told: choose again.
      base::Result<sql::Found> again = lookUpName(cat.store, newName);
      if (again.ok() && *again == sql::Found::NoRow) break;
      nameLock.release();
    }
  }
  std::vector<sql::Param> row;
  row.emplace_back(newName);
  row.push_back(std::move(byConfig.front()));
  base::Result<sql::Executed> inserted = cat.store.execute("INSERT INTO simulations(name, config) VALUES(?, ?)", row);
  if (!inserted.ok()) {
    sys::logError("Insert simulation error:", inserted.error());
    return refuse(Refused::Internal, "Failed to create");
  }
  nameLock.lockId(inserted->lastInsertId);
  // The directory's outcome is not examined: the row is the simulation.
  (void)sys::makeDirs(catalogue::simulationDir(cat.resultsRoot, newName), 0755);
  cat.publishChange(catalogue::Change::Created, inserted->lastInsertId, newName);
  return Created{inserted->lastInsertId, newName, false};
}

}  // namespace server::api
