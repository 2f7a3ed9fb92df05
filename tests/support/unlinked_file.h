// Test helper: an open file holding given bytes, with no name left on disk,
// for handlers that send a file by its descriptor.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string_view>

namespace testsupport {

// The descriptor (the caller closes it), or -1 when it can't be made.
inline int unlinkedFileWith(std::string_view bytes) {
  char name[] = "/tmp/tarnwell-test-file-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return -1;
  ::unlink(name);
  if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testsupport
