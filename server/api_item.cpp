// Item routes: the details of one simulation, and the dispatch of the
// sub-routes by method.
#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "http/error_answer.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/db.h"
#include "server/path_segments.h"
#include "server/simulation.h"
#include "server/simulation_dir.h"
#include "sys/fs.h"

namespace server {
namespace {

constexpr std::string_view kItemPrefix = "/api/simulations/";

// Size of one resource file, or nothing when it can't be had. `path` holds
// the simulation's directory and a "/" in its first dirLength bytes, or
// nothing at all when the simulation's name isn't a plain name; names that
// aren't plain file names are never joined into a path.
std::optional<int64_t> resourceSize(std::string& path, size_t dirLength, const std::string& fileName) {
  if (dirLength == 0 || !sys::isPlainName(fileName)) return std::nullopt;
  path.resize(dirLength);
  path += fileName;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return int64_t(st.st_size);
}

// Details beyond these (a configuration of over 1 MiB, more resource files
// than a loop should stat at once) are answered on a pool thread instead of
// an event loop.
constexpr size_t kInlineConfigBytes = 1 << 20;
constexpr size_t kInlineResources = 1000;

enum class ResourcesRead { Done, Failed, TooMany };

// The simulation's resource names and their total size. Failed with *error
// set when the store can't list them, whether the query fails at once or
// part way: an answer of too few files could make a user delete a run that
// still has them. Rows beyond `limit` stop the reading with TooMany.
ResourcesRead addResources(sql::Session& store, Simulation& s, size_t limit, std::string* error) {
  s.Resources.emplace();
  // One path for every file: the directory, then each name in turn.
  std::string path = sys::isPlainName(s.Name) ? simulationDir(s.Name) + "/" : std::string();
  const size_t dirLength = path.size();
  sql::Rows rows = store.query("SELECT filename FROM resources WHERE simulation_id = ?", {s.ID}, error);
  if (!error->empty()) return ResourcesRead::Failed;
  while (rows.next()) {
    if (s.Resources->size() == limit) return ResourcesRead::TooMany;
    std::string fileName;
    if (!rows.scan({&fileName}).ok()) continue;
    if (auto size = resourceSize(path, dirLength, fileName)) s.TotalSizeBytes += *size;
    s.Resources->push_back(std::move(fileName));
  }
  *error = rows.error();
  return error->empty() ? ResourcesRead::Done : ResourcesRead::Failed;
}

// The simulation's row through `row`, which the caller keeps open.
sql::Outcome readRow(sql::Rows& row, const std::string& queryError, Simulation& s) {
  if (row.next()) {
    sql::Outcome scanned = row.scan(rowDestinations(s));
    if (!scanned.ok()) row.close();  // nothing more is read: the lock goes now
    return scanned;
  }
  const std::string& error = queryError.empty() ? row.error() : queryError;
  return error.empty() ? sql::Outcome::noRows() : sql::Outcome::failed(error);
}

void writeDetails(http::ResponseWriter& w, const std::string& idStr) {
  // On an event loop the reads never wait: a lock held elsewhere moves the
  // request to a pool thread, where the same reads wait as usual.
  sql::Database& store = w.onLoop() ? *loopDb : *db;
  // The row's statement stays open while the files are listed on the same
  // connection, so both reads share one read transaction: one lock taken
  // and checked instead of two, and the files belong to the row read.
  sql::Session session = store.session();
  Simulation s;
  std::string error;
  sql::Rows row = session.query(
      "SELECT id, name, config, created_at, search_time, total_time FROM simulations WHERE id = ?", {idStr},
      &error);
  sql::Outcome found = readRow(row, error, s);
  if (!found.ok() && !found.noRow() && sql::isLocked(found.error) && w.moveToPool()) return;
  if (!answerUnlessFound(w, found)) return;
  if (s.Config && s.Config->size() > kInlineConfigBytes && w.moveToPool()) return;
  ResourcesRead read = addResources(session, s, w.onLoop() ? kInlineResources : SIZE_MAX, &error);
  // The read lock goes before anything is written: a client slow to read
  // its answer must not hold off the store's writers.
  row.close();
  if (read == ResourcesRead::TooMany && w.moveToPool()) return;
  if (read == ResourcesRead::Failed) {
    if (sql::isLocked(error) && w.moveToPool()) return;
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
  std::vector<std::string> parts = splitPathSegments(r.path, kItemPrefix);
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
