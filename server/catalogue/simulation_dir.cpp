/*
 * Builds a simulation's directory path and tests whether anything stands there.
 */
#include "server/catalogue/simulation_dir.h"

#include <sys/stat.h>

#include "sys/fs.h"

namespace server::catalogue {

std::string simulationDir(std::string_view resultsRoot, std::string_view name) {
  std::string path(resultsRoot);
  path += '/';
  path += name;
  return path;
}

bool simulationDirExists(std::string_view resultsRoot, std::string_view name) {
  struct stat st;
  // The name check comes first, so lstat never sees a path built from another name.
  return sys::isPlainName(name) && ::lstat(simulationDir(resultsRoot, name).c_str(), &st) == 0;
}

}  // namespace server::catalogue
