// "/api/catalogue/": the preflight, and the dispatch of each request to its
// handler by path and method.
#include "server/api_catalogue.h"

#include <string_view>
#include <vector>

#include "http/error_answer.h"
#include "server/answers.h"
#include "server/path_segments.h"

namespace server {
namespace {

// Sorts requests by the path segments after this prefix, then by method, and hands each to one
// handler. An unknown path gets 404 whatever its method; a known path with the wrong method gets
// 405.
constexpr std::string_view kCataloguePrefix = "/api/catalogue/";

}  // namespace

void catalogueRoutes(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  // Comes before every branch, so the preflight and the error answers get it too.
  allowAnyOrigin(w);
  if (r.method == "OPTIONS") {
    writePreflight(w, "GET, POST, OPTIONS");
    return;
  }
  std::vector<std::string> parts = splitPathSegments(r.path, kCataloguePrefix);
  if (parts.size() == 1 && parts[0] == "rescan") {
    if (r.method == "POST") rescanAll(cat, w, r);
    else http::writeError(w, "Method not allowed", 405);
    return;
  }
  if (parts.size() != 2 || parts[0].empty()) {
    http::writeError(w, "Not found", 404);
    return;
  }
  const std::string& idStr = parts[0];
  const std::string& sub = parts[1];
  // Null marks an unknown sub-route, so DELETE 7/other ends in 404 but GET 7/rescan in 405.
  const char* method = sub == "rescan" ? "POST" : (sub == "files" || sub == "archive") ? "GET" : nullptr;
  if (method == nullptr) {
    http::writeError(w, "Not found", 404);
  } else if (r.method != method) {
    http::writeError(w, "Method not allowed", 405);
  } else if (sub == "files") {
    getSimulationFiles(cat, w, r, idStr);
  } else if (sub == "archive") {
    getSimulationArchive(cat, w, r, idStr);
  } else {
    // Only "rescan" is left here: other names gave null above.
    rescanSimulation(cat, w, r, idStr);
  }
}

}  // namespace server
