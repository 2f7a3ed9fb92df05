// What stands directly in a simulation's directory, as the files and archive
// routes show it. One rule for symbolic links keeps both inside the results
// root: a link is followed only when its target resolves inside the root
// (and is then shown as what it points to); any other link is shown as a
// link and never read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace server::catalogue {

struct CatalogueEntry {
  enum class Kind { File, Dir, Link };
  std::string name;
  Kind kind = Kind::File;
  bool regular = false;  // a regular file, itself or behind a followed link
  int64_t size = 0;      // of the file or the link's target; 0 for a dir or unfollowed link
  int64_t modified = 0;  // seconds since 1970 UTC, likewise
  std::string target;    // a followed link's resolved target; empty for the rest,
                         // which are read at realDir + "/" + name
};

// Calls `visit` with each entry of the directory of `simName` (a plain
// name), in byte order of the names, until it returns false; `realDir` gets
// the directory's resolved path. A missing directory, or one whose real
// place is outside the results root, has no entries. Fails with
// "op path: reason" when the directory can't be listed.
base::Status listCatalogueEntries(const std::string& resultsRoot, const std::string& simName, std::string& realDir,
                                  const std::function<bool(CatalogueEntry&)>& visit);

// Opens a real path from an entry for reading, refusing (-1, errno set) when
// the path now leads outside the results root or through a symbolic link,
// so a directory swapped for a link after the listing reads nothing outside.
[[nodiscard]] int openInsideResults(const std::string& resultsRoot, const std::string& realPath);

// "2025-03-04T05:06:07Z".
std::string rfc3339Utc(int64_t seconds);

}  // namespace server::catalogue
