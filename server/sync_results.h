// Start-up pass that brings the catalogue into line with the results root.
#pragma once

#include <cstdint>
#include <string>

#include "sql/database.h"

namespace server {

// Every directory of the results root becomes (or stays) a simulation of its
// name; the resource rows of each listable directory are rebuilt from its
// files, AVI videos converted on the way. Logs its own problems; never fails.
void syncResults();

// The id of the simulation of that name, created when missing; 0 after a
// logged failure.
int64_t insertSimulation(sql::Session& store, const std::string& name);

// Registers one stored file name; a failure is logged.
void insertResource(sql::Session& store, int64_t simID, const std::string& filename);

}  // namespace server
