// File-system helpers. Each reports failure as "op path: reason" (two paths
// for a rename), the reason being sys::errnoText, with the errno as its code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sys {

struct DirEntry {
  std::string name;
  bool isDir;  // a directory itself; a symbolic link never counts as one
};

// All entries but "." and "..", hidden ones included, sorted by the bytes of
// their names. The kind comes from the listing, else from the entry itself
// without following links. Fails as "open PATH: reason" when the directory
// can't be opened.
base::Result<std::vector<DirEntry>> listDir(const std::string& path);
// The same for the open directory `dirFd`, read from its start; the
// descriptor stays open and the caller's. Fails as "readdir PATH: reason",
// the errno as its code.
base::Result<std::vector<DirEntry>> listOpenDir(int dirFd, const std::string& path);

// Creates the directory and any missing parents with `mode` (less the umask).
// A directory already there counts as created.
base::Status makeDirs(const std::string& path, mode_t mode);

// Renames `from` to `to` but never replaces or merges into a directory that
// stands at `to` (unless it is `from` itself): that fails as
// "rename FROM TO: file exists". Otherwise it is the system's atomic rename.
base::Status renameNoReplace(const std::string& from, const std::string& to);

// Removes a file or symbolic link, or a directory with everything below it,
// never following links. Entries that vanish meanwhile count as removed; an
// entry that resists removal doesn't stop the walk. Returns the first
// failure met, or success when everything is gone.
base::Status removeTree(const std::string& path);

// Reads up to `count` bytes at `offset` into `out`, retrying interrupted
// and partial reads; returns how many it got, fewer only when the file ends
// early (it shrank) or a read fails.
size_t preadFully(int fd, char* out, size_t count, int64_t offset);

// One plain directory name: not empty, not "." or "..", no "/" and no NUL.
bool isPlainName(std::string_view name);

}  // namespace sys
