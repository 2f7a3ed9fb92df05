// Run operations under "/api/catalogue/": a simulation's files with sizes
// and dates, its whole directory as one ZIP download, and a rescan of one
// directory or of the whole results root while the server runs.
#pragma once

#include <cstdint>
#include <string>

#include "http/message.h"
#include "server/catalogue/catalogue.h"

namespace server::api {

using catalogue::Catalogue;

// GET .../ID/files and the answer of POST .../ID/rescan: the entries directly
// in the directory of simulation `simID` named `simName`, as a JSON list.
void writeCatalogueFiles(const Catalogue& cat, http::ResponseWriter& w, int64_t simID, const std::string& simName);

// GET .../ID/files.
void getSimulationFiles(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);

// GET .../ID/archive.
void getSimulationArchive(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);

// POST .../ID/rescan and POST .../rescan.
void rescanSimulation(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void rescanAll(const Catalogue& cat, http::ResponseWriter& w, http::Request& r);

// Reads id and name of the simulation an id text names; fails with 404
// "Simulation not found" (also for a stored name that is no plain directory
// name, which no route may join into a path) or 500 with the store's text.
base::Status readCatalogueSimulation(const Catalogue& cat, const std::string& idStr, int64_t& id, std::string& name);

}  // namespace server::api
