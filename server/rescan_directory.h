// The rescan of one simulation directory while the server runs, shared by
// the rescan of one simulation and of the whole results root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace server {

// The start-up pass visits real directories only, never links to one.
bool isRealDirectory(const std::string& simName);

// One directory, its simulation's locks held by the caller: the number of
// stored names, or nothing when it can't be listed (its rows are kept, as
// the start-up pass keeps them).
std::optional<size_t> rescanDirectory(int64_t simID, const std::string& simName);

}  // namespace server
