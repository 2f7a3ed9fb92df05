// The JSON API under "/api/simulations".
#pragma once

#include <string>

#include "http/message.h"

namespace server {

// "/api/simulations": the whole catalogue.
void getSimulations(http::ResponseWriter& w, http::Request& r);
// "/api/simulations/create": store a run configuration as a new simulation.
void createSimulation(http::ResponseWriter& w, http::Request& r);
// Every other path under "/api/simulations/": the preflight, and dispatch to
// the handlers below by method and sub-route.
void simulationItemRoutes(http::ResponseWriter& w, http::Request& r);

// Item handlers; `idStr` is the id segment of the path, never parsed here.
void writeDetails(http::ResponseWriter& w, const std::string& idStr);
void updateSimulationTime(http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void renameSimulation(http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void deleteSimulation(http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void uploadSimulationResource(http::ResponseWriter& w, http::Request& r, const std::string& idStr);

}  // namespace server
