#include "server/routes.h"

#include <memory>
#include <string>

#include "server/api/answers.h"
#include "server/api/simulation_routes.h"
#include "server/api/catalogue_routes.h"
#include "server/api/record_routes.h"
#include "server/static_routes.h"

namespace server {
namespace {

using catalogue::Catalogue;

using Params = http::MethodRoutes::Params;
using CatalogueHandler = void (*)(const Catalogue&, http::ResponseWriter&, http::Request&);
using ItemHandler = void (*)(const Catalogue&, http::ResponseWriter&, http::Request&, const std::string& idStr);

http::Handler on(const Catalogue& cat, CatalogueHandler handler) {
  return [&cat, handler](http::ResponseWriter& w, http::Request& r) { handler(cat, w, r); };
}

// A route below a subtree whose first "{id}" is the simulation's id text.
http::MethodRoutes::Handler item(const Catalogue& cat, ItemHandler handler) {
  return [&cat, handler](http::ResponseWriter& w, http::Request& r, const Params& params) {
    handler(cat, w, r, params[0]);
  };
}

// Every answer below an API subtree carries the cross-origin header, and
// OPTIONS on any path there lists the methods of the subtree's table.
http::Handler apiSubtree(std::shared_ptr<const http::MethodRoutes> routes) {
  std::string preflight = routes->methods() + ", OPTIONS";
  return [routes = std::move(routes), preflight](http::ResponseWriter& w, http::Request& r) {
    api::allowAnyOrigin(w);
    if (r.method == "OPTIONS") {
      api::writePreflight(w, preflight);
      return;
    }
    routes->serve(w, r);
  };
}

// Below "/api/simulations/". Segments after the second are never looked
// at, so GET .../7/time/x is still the details and PUT .../7/time/x still
// the timing update.
std::shared_ptr<http::MethodRoutes> itemRoutes(const Catalogue& cat) {
  auto routes = std::make_shared<http::MethodRoutes>("/api/simulations/");
  // The creation route's word: nothing below it is a simulation.
  routes->reserve("create");
  routes->handle("GET", "/api/simulations/{id}/*", item(cat, api::writeDetails));
  routes->handle("PUT", "/api/simulations/{id}/time/*", item(cat, api::updateSimulationTime));
  routes->handle("POST", "/api/simulations/{id}/upload/*", item(cat, api::uploadSimulationResource));
  routes->handle("PUT", "/api/simulations/{id}/rename/*", item(cat, api::renameSimulation));
  routes->handle("DELETE", "/api/simulations/{id}", item(cat, api::deleteSimulation));
  return routes;
}

// Run records: creation for scripts, metrics, tags, note, status.
void addRecordRoutes(http::MethodRoutes& routes, const Catalogue& cat) {
  auto whole = [&cat](CatalogueHandler handler) {
    return [&cat, handler](http::ResponseWriter& w, http::Request& r, const Params&) { handler(cat, w, r); };
  };
  routes.handle("POST", "/api/catalogue/create", whole(api::createCatalogueRun));
  routes.handle("GET", "/api/catalogue/series", whole(api::getSeries));
  routes.handle("GET", "/api/catalogue/records", whole(api::getRecords));
  routes.handle("POST", "/api/catalogue/{id}/metrics", item(cat, api::postMetrics));
  routes.handle("GET", "/api/catalogue/{id}/metrics", item(cat, api::getMetrics));
  routes.handle("GET", "/api/catalogue/{id}/metrics/*", item(cat, api::getMetricSeries));
  routes.handle("PUT", "/api/catalogue/{id}/tags", item(cat, api::putTags));
  routes.handle("PUT", "/api/catalogue/{id}/note", item(cat, api::putNote));
  routes.handle("PUT", "/api/catalogue/{id}/status", item(cat, api::putStatus));
}

std::shared_ptr<http::MethodRoutes> catalogueRoutes(const Catalogue& cat) {
  auto routes = std::make_shared<http::MethodRoutes>("/api/catalogue/");
  routes->handle("GET", "/api/catalogue/{id}/files", item(cat, api::getSimulationFiles));
  routes->handle("GET", "/api/catalogue/{id}/archive", item(cat, api::getSimulationArchive));
  routes->handle("POST", "/api/catalogue/{id}/rescan", item(cat, api::rescanSimulation));
  routes->handle("POST", "/api/catalogue/rescan",
                 [&cat](http::ResponseWriter& w, http::Request& r, const Params&) { api::rescanAll(cat, w, r); });
  addRecordRoutes(*routes, cat);
  routes->handle("PUT", "/api/catalogue/{id}/files/*", item(cat, api::putSimulationFile));
  routes->handle("GET", "/api/catalogue/{id}/table/*", item(cat, api::getSimulationTable));
  routes->handle("GET", "/api/catalogue/table",
                 [&cat](http::ResponseWriter& w, http::Request& r, const Params&) { api::getTables(cat, w, r); });
  routes->handle("GET", "/api/catalogue/events", [&cat](http::ResponseWriter& w, http::Request& r, const Params&) {
    api::streamChangeEvents(cat, w, r);
  });
  return routes;
}

}  // namespace

void registerRoutes(http::Router& mux, const catalogue::Catalogue& cat) {
  // The two exact routes answer their own preflights: the list answers
  // every method but OPTIONS with the list, and neither lists OPTIONS.
  mux.handle("/api/simulations", on(cat, api::getSimulations), http::RunsOn::LoopForReads);
  mux.handle("/api/simulations/create", on(cat, api::createSimulation));
  mux.handle("/api/simulations/", apiSubtree(itemRoutes(cat)), http::RunsOn::LoopForReads);
  auto catalogueTable = catalogueRoutes(cat);
  mux.handle("/api/catalogue/", apiSubtree(catalogueTable));
  // The events' listeners start on the loop that will hold them: a burst of
  // thousands of them costs no pool threads.
  mux.handle("/api/catalogue/events", apiSubtree(catalogueTable), http::RunsOn::LoopForReads);
  mux.handle("/results/", makeResultsHandler(cat.resultsRoot), http::RunsOn::Loop);
  mux.handle("/", makeFrontendHandler(cat.frontendRoot), http::RunsOn::Loop);
}

}  // namespace server
