// A connection's transport with its input buffer: what the request reader,
// the body readers and the response writer of one connection share.
// Reads and writes wait until the transport can go on, except on an event
// loop: there output that doesn't fit the socket now is queued (bytes
// copied, file ranges by descriptor) and sent when the socket has room.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/transport.h"

namespace http {

class SocketStream {
 public:
  explicit SocketStream(std::unique_ptr<Transport> transport);
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream();

  Transport& transport() { return *transport_; }

  // Input already received and not yet consumed.
  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  void consume(size_t n) { start_ += n; }
  // Receives more input into the buffer, growing it up to maxBuffered bytes.
  // Returns the bytes received, 0 at the end of input, -1 on failure.
  ssize_t fill(size_t maxBuffered);
  // Like fill, but returns kWouldBlock at once when nothing has arrived.
  static constexpr ssize_t kWouldBlock = -2;
  ssize_t fillAvailable(size_t maxBuffered);
  // Frees the input buffer when it holds nothing (an idle connection keeps none).
  void releaseBuffer();
  // Keeps only the input not yet consumed, in memory of its size: what a
  // connection holds while a request head is arriving slowly.
  void compactBuffer();
  // The last read filled all the room there was: more input may be waiting
  // without a new readiness event to tell of it.
  bool mayHaveMoreInput() const { return readFull_; }
  // Reads buffered input first, then straight from the transport.
  ssize_t read(char* out, size_t n);

  // Sends every byte of the pieces; `more` says further output follows at once
  // (lets the kernel coalesce a header with the file that follows).
  [[nodiscard]] bool send(const iovec* pieces, int count, bool more = false);
  [[nodiscard]] bool send(std::string_view data, bool more = false);
  // Sends count bytes of file fd from offset; returns the bytes sent.
  int64_t sendFile(int fileFd, int64_t offset, int64_t count);

  // While queueing, send and sendFile never wait.
  void setQueueing(bool on) { queueing_ = on; }
  bool hasQueued() const { return !queue_.empty(); }
  enum class Flush { Done, WouldBlock, Failed };
  // Sends what is queued, as far as the socket takes it (all of it, waiting,
  // when not queueing).
  Flush flushQueued();

  // Half-closes, discards what the client still sends for a short while
  // (so it can read our answer instead of a reset), then closes.
  void lingeringClose();

 private:
  // One read from the transport, waiting while there is nothing yet when `wait`.
  IoResult receive(char* out, size_t n, bool wait);
  ssize_t fillBuffer(size_t maxBuffered, bool wait);

  // Output waiting for room in the socket: bytes, or a range of a file.
  struct Pending {
    std::string bytes;
    int fileFd = -1;  // our own duplicate, closed once sent
    int64_t offset = 0;
    int64_t count = 0;
    bool more = false;
  };
  void queueBytes(const iovec* pieces, size_t count, bool more);
  [[nodiscard]] bool queueFile(int fileFd, int64_t offset, int64_t count);
  // Sends the front of the queue; false when the socket is full or failed.
  Flush sendFront();

  std::unique_ptr<Transport> transport_;
  bool queueing_ = false;
  std::vector<Pending> queue_;  // rarely more than a few: an empty vector costs nothing
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  bool readFull_ = false;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace http
