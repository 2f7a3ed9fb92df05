// Where a simulation's files live: its directory under the results root.
#pragma once

#include <string>
#include <string_view>

namespace server::catalogue {

// The results root joined with the simulation's name. Callers check that a
// stored name is a plain directory name before they touch the path.
std::string simulationDir(std::string_view resultsRoot, std::string_view name);

// Something stands at the directory of a plain simulation name (a link
// counts, whether or not it leads anywhere). False for any other name.
bool simulationDirExists(std::string_view resultsRoot, std::string_view name);

}  // namespace server::catalogue
