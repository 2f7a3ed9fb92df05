// Directory listings of the static file handler: "<pre>", one link per entry,
// "</pre>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/fs.h"

namespace http {

// Reads the entries of the open directory `dirFd` ("." and ".." left out),
// without following symbolic links. The descriptor stays open and owned by
// the caller. A failure's text names `path`; its code is the errno.
base::Result<std::vector<sys::DirEntry>> readDirEntries(int dirFd, const std::string& path);

// The listing body for `entries`, sorted here by name in byte order.
std::string listingBody(std::vector<sys::DirEntry> entries);

// A name as a relative link: percent-encoded as a URL path, with "./" in
// front when a ":" before the first "/" would make it read as a scheme.
std::string linkTarget(std::string_view name);

}  // namespace http
