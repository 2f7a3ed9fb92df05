// GET /api/catalogue/ID/files: the entries directly in a simulation's
// directory, and the look-up every catalogue route of one simulation starts with.
#include "server/api/catalogue_routes.h"

#include <set>

#include "http/error_answer.h"
#include "json/writer.h"
#include "server/api/answers.h"
#include "server/catalogue/catalogue_entries.h"
#include "static/content_type.h"
#include "sys/fs.h"

namespace server::api {
namespace {

// Encoded entries are sent in pieces of about this size, so a directory of
// any size is answered in bounded memory.
constexpr size_t kAnswerPiece = 64 * 1024;

const char* kindText(catalogue::CatalogueEntry::Kind kind) {
  switch (kind) {
    case catalogue::CatalogueEntry::Kind::Dir:
      return "dir";
    case catalogue::CatalogueEntry::Kind::Link:
      return "link";
    default:
      return "file";
  }
}

void writeEntry(json::Writer& out, const catalogue::CatalogueEntry& e, bool registered) {
  bool followed = e.kind != catalogue::CatalogueEntry::Kind::Link;
  out.beginObject();
  out.key("name");
  out.string(e.name);
  out.key("kind");
  out.string(kindText(e.kind));
  out.key("size");
  if (e.kind == catalogue::CatalogueEntry::Kind::File) out.integer(e.size);
  else out.null();
  out.key("modified");
  if (followed) out.string(catalogue::rfc3339Utc(e.modified));
  else out.null();
  // The type the results tree gives by the name's extension alone; where it
  // would sniff the content, we don't guess.
  out.key("type");
  std::string type = e.kind == catalogue::CatalogueEntry::Kind::File ? http::typeByExtension(http::extensionOf(e.name)) : "";
  if (type.empty()) out.null();
  else out.string(type);
  out.key("registered");
  out.boolean(registered);
  out.endObject();
}

std::set<std::string> registeredNames(sql::Database& store, int64_t simID) {
  std::set<std::string> names;
  // Read whole before any byte is sent: a read must never wait on the client.
  base::Result<sql::Rows> rows = store.query("SELECT filename FROM resources WHERE simulation_id = ?", {simID});
  // Not examined: names that can't be read show as unregistered.
  if (!rows.ok()) return names;
  while (rows->next()) {
    std::string name;
    if (rows->scan({&name}).ok()) names.insert(std::move(name));
  }
  return names;
}

}  // namespace

void getSimulationFiles(const Catalogue& cat, http::ResponseWriter& w, http::Request&, const std::string& idStr) {
  int64_t id = 0;
  std::string name;
  if (base::Status found = readCatalogueSimulation(cat, idStr, id, name); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  writeCatalogueFiles(cat, w, id, name);
}

base::Status readCatalogueSimulation(const Catalogue& cat, const std::string& idStr, int64_t& id, std::string& name) {
  base::Status found =
      readSimulationRow(cat.store, "SELECT id, name FROM simulations WHERE id = ?", idStr, {&id, &name});
  if (found.ok() && !sys::isPlainName(name)) return base::fail("Simulation not found", 404);
  return found;
}

void writeCatalogueFiles(const Catalogue& cat, http::ResponseWriter& w, int64_t simID, const std::string& simName) {
  std::set<std::string> registered = registeredNames(cat.store, simID);
  // The answer goes out in pieces while the directory is read, so that
  // nothing of it is held whole.
  w.header().set("Content-Type", "application/json");
  std::string piece = "[";
  bool first = true, clientGone = false;
  auto visit = [&](catalogue::CatalogueEntry& e) {
    if (!first) piece += ',';
    first = false;
    json::Writer out;
    writeEntry(out, e, registered.count(e.name) > 0);
    piece += out.text();
    if (piece.size() < kAnswerPiece) return true;
    clientGone = !w.write(piece);
    piece.clear();
    return !clientGone;
  };
  std::string realDir;
  if (base::Status listed = catalogue::listCatalogueEntries(cat.resultsRoot, simName, realDir, visit); !listed.ok()) {
    w.header().remove("Content-Type");
    http::writeError(w, listed.error(), 500);
    return;
  }
  if (clientGone) return;
  piece += "]\n";
  (void)w.write(piece);  // the last piece: a client gone by now needs nothing more
}

}  // namespace server::api
