// Directory listings of the static file handler: "<pre>", one link per entry,
// "</pre>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace http {

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself is a directory (a link to one is not)
};

// Reads the entries of the open directory `dirFd` ("." and ".." left out),
// without following symbolic links. The descriptor stays open and owned by
// the caller. A failure's text names `path`; its code is the errno.
base::Result<std::vector<DirEntry>> readDirEntries(int dirFd, const std::string& path);

// The listing body for `entries`, sorted here by name in byte order.
std::string listingBody(std::vector<DirEntry> entries);

// A name as a relative link: percent-encoded as a URL path, with "./" in
// front when a ":" before the first "/" would make it read as a scheme.
std::string linkTarget(std::string_view name);

}  // namespace http
