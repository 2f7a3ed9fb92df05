// The system calls under the file-system helpers of sys/fs.h, as a table
// that fault tests can swap to make a chosen call fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace sys {

struct FsCalls {
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dirFd, const char* path, struct stat* st, int flags);
  int (*unlinkat)(int dirFd, const char* path, int flags);
  int (*mkdir)(const char* path, mode_t mode);
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*rename)(const char* from, const char* to);
};

// The table in use, the real calls unless a test replaced entries. Swapping
// is for single-threaded tests only: nothing guards a change against calls
// running at the same time.
FsCalls& fsCalls();

// The real calls.
FsCalls realFsCalls();

}  // namespace sys
