// GET of one simulation: its record with the names of its resource files
// and their total size.
#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "http/error_answer.h"
#include "server/api/answers.h"
#include "server/api/simulation_routes.h"
#include "server/catalogue/simulation.h"
#include "server/catalogue/simulation_dir.h"
#include "sys/fs.h"

namespace server::api {
namespace {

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

enum class ResourcesRead { Done, TooMany };

// The simulation's resource names and their total size. A failure when the
// store can't list them, whether the query fails at once or part way: an
// answer of too few files could make a user delete a run that still has
// them. Rows beyond `limit` stop the reading with TooMany.
base::Result<ResourcesRead> addResources(sql::Session& store, const std::string& resultsRoot, catalogue::Simulation& s,
                                         size_t limit) {
  s.Resources.emplace();
  // One path for every file: the directory, then each name in turn.
  std::string path = sys::isPlainName(s.Name) ? catalogue::simulationDir(resultsRoot, s.Name) + "/" : std::string();
  const size_t dirLength = path.size();
  base::Result<sql::Rows> rows = store.query("SELECT filename FROM resources WHERE simulation_id = ?", {s.ID});
  if (!rows.ok()) return rows.failure();
  while (rows->next()) {
    if (s.Resources->size() == limit) return ResourcesRead::TooMany;
    std::string fileName;
    if (!rows->scan({&fileName}).ok()) continue;
    if (auto size = resourceSize(path, dirLength, fileName)) s.TotalSizeBytes += *size;
    s.Resources->push_back(std::move(fileName));
  }
  if (!rows->status().ok()) return rows->status().failure();
  return ResourcesRead::Done;
}

// The simulation's row through `row`, which the caller keeps open.
base::Result<sql::Found> readRow(sql::Rows& row, catalogue::Simulation& s) {
  if (row.next()) {
    base::Status scanned = row.scan(catalogue::rowDestinations(s));
    if (!scanned.ok()) {
      row.close();  // nothing more is read: the lock goes now
      return scanned.failure();
    }
    return sql::Found::Row;
  }
  if (!row.status().ok()) return row.status().failure();
  return sql::Found::NoRow;
}

base::Result<sql::Found> readRow(base::Result<sql::Rows>& row, catalogue::Simulation& s) {
  if (!row.ok()) return row.failure();
  return readRow(*row, s);
}

// Reads the details and answers them. On an event loop the reads go to
// the loop-side store, which never waits: a lock held elsewhere, a large
// configuration or too many files to stat there give Answered::No, with
// nothing written. Anywhere else the answer is always given.
http::Answered answerDetails(const Catalogue& cat, http::ResponseWriter& w, const std::string& idStr) {
  bool onLoop = w.onLoop();
  sql::Database& store = onLoop ? cat.loopStore : cat.store;
  // The row's statement stays open while the files are listed on the same
  // connection, so both reads share one read transaction: one lock taken
  // and checked instead of two, and the files belong to the row read.
  sql::Session session = store.session();
  catalogue::Simulation s;
  base::Result<sql::Rows> row = session.query(
      "SELECT id, name, config, created_at, search_time, total_time FROM simulations WHERE id = ?", {idStr});
  base::Result<sql::Found> found = readRow(row, s);
  if (onLoop && !found.ok() && sql::isLocked(found.failure())) return http::Answered::No;
  if (ApiStatus known = simulationFound(found); !known.ok()) {
    writeFailure(w, known.failure());
    return http::Answered::Yes;
  }
  if (onLoop && s.Config && s.Config->size() > kInlineConfigBytes) return http::Answered::No;
  base::Result<ResourcesRead> read = addResources(session, cat.resultsRoot, s, onLoop ? kInlineResources : SIZE_MAX);
  // The read lock goes before anything is written: a client slow to read
  // its answer must not hold off the store's writers.
  if (row.ok()) row->close();
  if (!read.ok()) {
    if (onLoop && sql::isLocked(read.failure())) return http::Answered::No;
    writeFailure(w, storeFailure(read.failure()));
    return http::Answered::Yes;
  }
  if (*read == ResourcesRead::TooMany) return http::Answered::No;
  json::Writer out;
  catalogue::writeSimulation(out, s);
  writeJson(w, out);
  return http::Answered::Yes;
}

}  // namespace

void writeDetails(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  if (answerDetails(cat, w, idStr) == http::Answered::Yes) return;
  // The row and its files belong to one read transaction, which can't
  // move between threads: the pool reads both again.
  w.continueOnPool(r, [&cat, idStr](http::ResponseWriter& pool, http::Request&) {
    answerDetails(cat, pool, idStr);
  });
}

}  // namespace server::api
