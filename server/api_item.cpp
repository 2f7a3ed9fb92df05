// The item routes under "/api/simulations/": the preflight, and the dispatch
// of each request to its handler by method and sub-route.
#include <string_view>
#include <vector>

#include "http/error_answer.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/path_segments.h"

namespace server {
namespace {

constexpr std::string_view kItemPrefix = "/api/simulations/";

}  // namespace

void simulationItemRoutes(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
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
    updateSimulationTime(cat, w, r, idStr);
  } else if (r.method == "POST" && hasSub && sub == "upload") {
    uploadSimulationResource(cat, w, r, idStr);
  } else if (r.method == "PUT" && hasSub && sub == "rename") {
    renameSimulation(cat, w, r, idStr);
  } else if (r.method == "DELETE" && parts.size() == 1) {
    deleteSimulation(cat, w, r, idStr);
  } else if (r.method == "GET") {
    writeDetails(cat, w, idStr);
  } else {
    http::writeError(w, "Method not allowed", 405);
  }
}

}  // namespace server
