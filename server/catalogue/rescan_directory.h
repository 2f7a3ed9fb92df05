// The rescan of one simulation directory while the server runs, shared by
// the rescan of one simulation and of the whole results root.
#pragma once

#include <cstdint>
#include <string>

#include "server/catalogue/catalogue.h"

namespace server::catalogue {

// The start-up pass visits real directories only, never links to one.
bool isRealDirectory(const Catalogue& cat, const std::string& simName);

// One directory, its simulation's locks held by the caller: the number of
// stored names, or the failure to list it (its rows are kept, as the
// start-up pass keeps them).
base::Result<size_t> rescanDirectory(const Catalogue& cat, int64_t simID, const std::string& simName);

}  // namespace server::catalogue
