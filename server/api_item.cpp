// Item routes: the details of one simulation, and the dispatch of the
// sub-routes by method.
#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "http/error_answer.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/db.h"
#include "server/simulation.h"
#include "server/simulation_dir.h"
#include "sys/fs.h"

namespace server {
namespace {

constexpr std::string_view kItemPrefix = "/api/simulations/";

// The path after the prefix, "/" trimmed from both ends, split at every "/"
// (empty segments kept). Always at least one segment.
std::vector<std::string> splitItemPath(std::string_view path) {
  std::string_view rest = path.size() > kItemPrefix.size() ? path.substr(kItemPrefix.size()) : "";
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> parts;
  for (;;) {
    size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    rest.remove_prefix(slash + 1);
  }
}

// Size of one resource file, or nothing when it can't be had. Names that
// aren't plain file names are never joined into a path.
std::optional<int64_t> resourceSize(const std::string& simName, const std::string& fileName) {
  if (!sys::isPlainName(simName) || !sys::isPlainName(fileName)) return std::nullopt;
  struct stat st;
  std::string path = simulationDir(simName) + "/" + fileName;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return int64_t(st.st_size);
}

// The simulation's resource names and their total size. False with *error
// set when the store can't list them, whether the query fails at once or
// part way: an answer of too few files could make a user delete a run that
// still has them.
bool addResources(Simulation& s, std::string* error) {
  s.Resources.emplace();
  sql::Rows rows = db->query("SELECT filename FROM resources WHERE simulation_id = ?", {s.ID}, error);
  if (!error->empty()) return false;
  while (rows.next()) {
    std::string fileName;
    if (!rows.scan({&fileName}).ok()) continue;
    if (auto size = resourceSize(s.Name, fileName)) s.TotalSizeBytes += *size;
    s.Resources->push_back(std::move(fileName));
  }
  *error = rows.error();
  return error->empty();
}

void writeDetails(http::ResponseWriter& w, const std::string& idStr) {
  Simulation s;
  if (!readSimulationRow(w, "SELECT id, name, config, created_at, search_time, total_time FROM simulations WHERE id = ?",
                         idStr, rowDestinations(s)))
    return;
  std::string error;
  if (!addResources(s, &error)) {
    http::writeError(w, error, 500);
    return;
  }
  json::Writer out;
  writeSimulation(out, s);
  writeJson(w, out);
}

}  // namespace

void getSimulationDetails(http::ResponseWriter& w, http::Request& r) {
  allowAnyOrigin(w);
  if (r.method == "OPTIONS") {
    writePreflight(w, "GET, PUT, POST, DELETE, OPTIONS");
    return;
  }
  std::vector<std::string> parts = splitItemPath(r.path);
  const std::string& idStr = parts[0];
  if (idStr.empty() || idStr == "create") {
    http::writeError(w, "Not found", 404);
    return;
  }
  std::string_view sub = parts.size() >= 2 ? std::string_view(parts[1]) : std::string_view();
  bool hasSub = parts.size() >= 2;
  if (r.method == "PUT" && hasSub && sub == "time") {
    updateSimulationTime(w, r, idStr);
  } else if (r.method == "POST" && hasSub && sub == "upload") {
    uploadSimulationResource(w, r, idStr);
  } else if (r.method == "PUT" && hasSub && sub == "rename") {
    renameSimulation(w, r, idStr);
  } else if (r.method == "DELETE" && parts.size() == 1) {
    deleteSimulation(w, r, idStr);
  } else if (r.method == "GET") {
    writeDetails(w, idStr);
  } else {
    http::writeError(w, "Method not allowed", 405);
  }
}

}  // namespace server
