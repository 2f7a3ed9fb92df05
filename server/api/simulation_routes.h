// The JSON API under "/api/simulations".
#pragma once

#include <string>

#include "http/message.h"
#include "server/catalogue/catalogue.h"

namespace server::api {

using catalogue::Catalogue;

// "/api/simulations": the whole catalogue.
void getSimulations(const Catalogue& cat, http::ResponseWriter& w, http::Request& r);
// "/api/simulations/create": store a run configuration as a new simulation.
void createSimulation(const Catalogue& cat, http::ResponseWriter& w, http::Request& r);
// The routes below "/api/simulations/" (server/routes.cpp); `idStr` is the
// id segment of the path, never parsed here.
void writeDetails(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void updateSimulationTime(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void renameSimulation(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void deleteSimulation(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void uploadSimulationResource(const Catalogue& cat, http::ResponseWriter& w, http::Request& r,
                              const std::string& idStr);

}  // namespace server::api
