// The byte transport under one connection: reads, gathered writes and file
// sends, each returning an error code with the operation's name instead of
// a bare -1, so that tests can stand in for the socket (split input, fail
// the Nth call) and failures can be told apart.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

namespace http {

struct IoResult {
  size_t bytes = 0;        // 0 with no error: the end of input
  std::error_code error;   // empty on success
  std::string_view operation;  // "read", "write", "sendfile"

  bool ok() const { return !error; }
  // Nothing can be done now; wait() tells when it can.
  bool wouldBlock() const { return error == std::errc::resource_unavailable_try_again; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual IoResult read(char* out, size_t n) = 0;
  // `more`: further output follows at once (lets the kernel coalesce a
  // header with the file body sent next).
  virtual IoResult write(const iovec* pieces, int count, bool more) = 0;
  virtual IoResult sendFile(int fileFd, int64_t offset, size_t count) = 0;
  // Waits until input (or, with forWrite, room for output) is there, at most
  // timeoutMillis (-1: no limit). False on timeout or failure.
  virtual bool wait(bool forWrite, int timeoutMillis) = 0;
  virtual void shutdownWrite() = 0;
  // The descriptor an event loop watches; -1 when there is none.
  virtual int pollFd() const { return -1; }
};

// A non-blocking connected socket; closes it when destroyed.
std::unique_ptr<Transport> socketTransport(int fd);

}  // namespace http
