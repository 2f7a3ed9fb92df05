// A connection's transport with its input buffer: what the request reader,
// the body readers and the response writer of one connection share.
// Reads and writes wait until the transport can go on.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "http/transport.h"

namespace http {

class SocketStream {
 public:
  explicit SocketStream(std::unique_ptr<Transport> transport);
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Transport& transport() { return *transport_; }

  // Input already received and not yet consumed.
  std::string_view buffered() const { return {buf_.data() + start_, end_ - start_}; }
  void consume(size_t n) { start_ += n; }
  // Receives more input into the buffer, growing it up to maxBuffered bytes.
  // Returns the bytes received, 0 at the end of input, -1 on failure.
  ssize_t fill(size_t maxBuffered);
  // Like fill, but returns kWouldBlock at once when nothing has arrived.
  static constexpr ssize_t kWouldBlock = -2;
  ssize_t fillAvailable(size_t maxBuffered);
  // Frees the input buffer when it holds nothing (an idle connection keeps none).
  void releaseBuffer();
  // Reads buffered input first, then straight from the transport.
  ssize_t read(char* out, size_t n);

  // Sends every byte of the pieces; `more` says further output follows at once
  // (lets the kernel coalesce a header with the file that follows).
  bool send(const iovec* pieces, int count, bool more = false);
  bool send(std::string_view data, bool more = false);
  // Sends count bytes of file fd from offset; returns the bytes sent.
  int64_t sendFile(int fileFd, int64_t offset, int64_t count);

  // Half-closes, discards what the client still sends for a short while
  // (so it can read our answer instead of a reset), then closes.
  void lingeringClose();

 private:
  // One read from the transport, waiting while there is nothing yet when `wait`.
  IoResult receive(char* out, size_t n, bool wait);
  ssize_t fillBuffer(size_t maxBuffered, bool wait);

  std::unique_ptr<Transport> transport_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace http
