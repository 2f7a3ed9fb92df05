// Start-up pass that brings the catalogue into line with the results root.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/catalogue/catalogue.h"
#include "sql/database.h"

namespace server::catalogue {

// Every directory of the results root becomes (or stays) a simulation of its
// name; the resource rows of each listable directory are rebuilt from its
// files, AVI videos converted on the way. Logs its own problems; never fails.
void syncResults(const Catalogue& cat);

// The frame of the pass: the results root's checks and their log lines, then
// `visit` for each directory directly in the root, in listing order.
// NoRoot when the root is missing, a failure when it can't be listed (both
// logged). The caller writes kSyncedLine once its work is done.
enum class RootWalk { Walked, NoRoot };
base::Result<RootWalk> forEachResultsDir(const std::string& resultsRoot,
                                         const std::function<void(const std::string&)>& visit);
inline constexpr const char* kSyncedLine = "Database synchronized with results directory";

// The stored file names of a simulation directory's entries that are no
// directories, in listing order, each once: every AVI video is converted
// when it is met, before its name is taken; what a cut-off conversion left
// is removed instead of taken. Fails, with nothing converted, when the
// directory can't be listed.
base::Result<std::vector<std::string>> collectStoredNames(ConversionLocks& conversions, const std::string& simDir);

// The id of the simulation of that name, created when missing; a failure
// is logged here.
// `created`, when given, tells whether the row is new.
base::Result<int64_t> insertSimulation(sql::Session& store, const std::string& name, bool* created = nullptr);

// Registers one stored file name; a failure is logged here.
base::Status insertResource(sql::Session& store, int64_t simID, const std::string& filename);

}  // namespace server::catalogue
