// The resources table's rows of a simulation's files.
#pragma once

#include <cstdint>
#include <string>

#include "sql/database.h"

namespace server::catalogue {

// Registers `filename` (a file directly in the simulation's directory) as a
// resource of `simID` unless it is one already. Failures are logged.
void registerResource(sql::Database& store, int64_t simID, const std::string& filename);

}  // namespace server::catalogue
