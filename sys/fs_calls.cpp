#include "sys/fs_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace sys {
namespace {

// openat is variadic; the table wants a plain function.
int realOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}

int realRenameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}

}  // namespace

FsCalls realFsCalls() {
  return FsCalls{realOpenat, ::fstatat, ::unlinkat, ::mkdir, realRenameat2, ::rename};
}

FsCalls& fsCalls() {
  static FsCalls calls = realFsCalls();
  return calls;
}

}  // namespace sys
