// "/api/catalogue/": the dispatch, and the files of one simulation.
#include "server/api_catalogue.h"

#include <set>
#include <string_view>
#include <vector>

#include "http/error_answer.h"
#include "json/writer.h"
#include "server/answers.h"
#include "server/catalogue_entries.h"
#include "server/db.h"
#include "server/path_segments.h"
#include "static/content_type.h"
#include "sys/fs.h"

namespace server {
namespace {

constexpr std::string_view kCataloguePrefix = "/api/catalogue/";

// Encoded entries are sent in pieces of about this size, so a directory of
// any size is answered in bounded memory.
constexpr size_t kAnswerPiece = 64 * 1024;

const char* kindText(CatalogueEntry::Kind kind) {
  switch (kind) {
    case CatalogueEntry::Kind::Dir:
      return "dir";
    case CatalogueEntry::Kind::Link:
      return "link";
    default:
      return "file";
  }
}

void writeEntry(json::Writer& out, const CatalogueEntry& e, bool registered) {
  bool followed = e.kind != CatalogueEntry::Kind::Link;
  out.beginObject();
  out.key("name");
  out.string(e.name);
  out.key("kind");
  out.string(kindText(e.kind));
  out.key("size");
  if (e.kind == CatalogueEntry::Kind::File) out.integer(e.size);
  else out.null();
  out.key("modified");
  if (followed) out.string(rfc3339Utc(e.modified));
  else out.null();
  // The type the results tree gives by the name's extension alone; where it
  // would sniff the content, we don't guess.
  out.key("type");
  std::string type = e.kind == CatalogueEntry::Kind::File ? http::typeByExtension(http::extensionOf(e.name)) : "";
  if (type.empty()) out.null();
  else out.string(type);
  out.key("registered");
  out.boolean(registered);
  out.endObject();
}

std::set<std::string> registeredNames(int64_t simID) {
  std::set<std::string> names;
  std::string error;
  // Read whole before any byte is sent: a read must never wait on the client.
  sql::Rows rows = db->query("SELECT filename FROM resources WHERE simulation_id = ?", {simID}, &error);
  while (rows.next()) {
    std::string name;
    if (rows.scan({&name}).ok()) names.insert(std::move(name));
  }
  return names;
}

void getSimulationFiles(http::ResponseWriter& w, const std::string& idStr) {
  int64_t id = 0;
  std::string name;
  if (readCatalogueSimulation(w, idStr, id, name)) writeCatalogueFiles(w, id, name);
}

}  // namespace

bool readCatalogueSimulation(http::ResponseWriter& w, const std::string& idStr, int64_t& id, std::string& name) {
  if (!readSimulationRow(w, "SELECT id, name FROM simulations WHERE id = ?", idStr, {&id, &name})) return false;
  if (sys::isPlainName(name)) return true;
  http::writeError(w, "Simulation not found", 404);
  return false;
}

void writeCatalogueFiles(http::ResponseWriter& w, int64_t simID, const std::string& simName) {
  std::set<std::string> registered = registeredNames(simID);
  // The answer goes out in pieces while the directory is read, so that
  // nothing of it is held whole.
  w.header().set("Content-Type", "application/json");
  std::string piece = "[";
  bool first = true, clientGone = false;
  auto visit = [&](CatalogueEntry& e) {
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
  std::string realDir, error;
  if (!listCatalogueEntries(simName, realDir, visit, &error)) {
    w.header().remove("Content-Type");
    http::writeError(w, error, 500);
    return;
  }
  if (clientGone) return;
  piece += "]\n";
  (void)w.write(piece);  // the last piece: a client gone by now needs nothing more
}

void catalogueRoutes(http::ResponseWriter& w, http::Request& r) {
  allowAnyOrigin(w);
  if (r.method == "OPTIONS") {
    writePreflight(w, "GET, POST, OPTIONS");
    return;
  }
  std::vector<std::string> parts = splitPathSegments(r.path, kCataloguePrefix);
  if (parts.size() == 1 && parts[0] == "rescan") {
    if (r.method == "POST") rescanAll(w, r);
    else http::writeError(w, "Method not allowed", 405);
    return;
  }
  if (parts.size() != 2 || parts[0].empty()) {
    http::writeError(w, "Not found", 404);
    return;
  }
  const std::string& idStr = parts[0];
  const std::string& sub = parts[1];
  const char* method = sub == "rescan" ? "POST" : (sub == "files" || sub == "archive") ? "GET" : nullptr;
  if (method == nullptr) {
    http::writeError(w, "Not found", 404);
  } else if (r.method != method) {
    http::writeError(w, "Method not allowed", 405);
  } else if (sub == "files") {
    getSimulationFiles(w, idStr);
  } else if (sub == "archive") {
    getSimulationArchive(w, r, idStr);
  } else {
    rescanSimulation(w, r, idStr);
  }
}

}  // namespace server
