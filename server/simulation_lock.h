// Changes that span a simulation's row and its directory (rename, delete,
// storing an upload) run one at a time per simulation.
#pragma once

#include <mutex>
#include <string_view>

namespace server {

// Locks the simulation an id text names. Texts that name the same row
// ("7", "007", " 7 ", "+7", "7.0") share one lock.
std::unique_lock<std::mutex> lockSimulation(std::string_view idStr);

}  // namespace server
