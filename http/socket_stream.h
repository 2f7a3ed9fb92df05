// A connection's transport with its input buffer: what the request reader,
// the body readers and the response writer of one connection share.
// Reads and writes wait until the transport can go on (at most the
// connection's progress deadline), except on an event loop: there output
// that doesn't fit the socket now is queued (bytes copied, file ranges by
// descriptor, parts made as they are sent) and sent when the socket has
// room. A pool thread's output is handed to the loop the same way, within
// bounds (setHandOff).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/transport.h"
#include "sys/unique_fd.h"

namespace http {

class SocketStream {
 public:
  explicit SocketStream(std::unique_ptr<Transport> transport);
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream();

  Transport& transport() { return *transport_; }

  // Input already received and not yet consumed.
  std::string_view buffered() const { return {buf_ + start_, end_ - start_}; }
  // Memory the input buffer holds, whatever of it is used.
  size_t bufferBytes() const { return size_; }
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
  // `keep` stays alive until they have (while queued, until they leave).
  int64_t sendFile(int fileFd, int64_t offset, int64_t count, std::shared_ptr<const void> keep = {});

  // While queueing, send and sendFile never wait.
  void setQueueing(bool on) { queueing_ = on; }
  // While handing off (a pool thread's answer), output the socket can't
  // take now is queued for the event loop to send, up to kHandOffBytes of
  // bytes and kHandOffFiles file ranges; only past those does a send wait
  // until the queue is back within them.
  void setHandOff(bool on) { handOff_ = on; }
  static constexpr size_t kHandOffBytes = 1 << 20;
  static constexpr size_t kHandOffFiles = 16;
  bool hasQueued() const { return !queue_.empty(); }
  // Sends queued output for up to `millis` (-1: all of it), waiting for
  // room meanwhile; true when some is left and the socket still works.
  bool flushFor(int millis);
  // The longest a read or write waits for the client (-1: no limit).
  void setWaitLimit(int millis) { waitLimit_ = millis; }
  // While set, a read that finds no input waits through this instead of on
  // the transport (a handler that leaves its thread meanwhile: Connection);
  // false when the input is not to be waited for any more.
  void setInputWait(std::function<bool()> wait) { inputWait_ = std::move(wait); }
  // Bytes received and sent so far: a connection makes progress while this grows.
  uint64_t bytesMoved() const { return bytesMoved_; }
  // Queues a part of the output that `producer` makes piece by piece: its
  // next piece is made only once everything before it has been sent.
  // heldBefore: what it holds already (a first piece made), counted as its
  // read-ahead (Piece::readAhead) until its first call.
  void queueProducer(PieceProducer producer, size_t heldBefore = 0);
  // The front of the queue waits for its producer, which may block: it
  // runs (produceFront) on a thread that may wait, never on a loop.
  bool needsProducer() const { return !queue_.empty() && queue_.front().producer; }
  // Makes the front producer's next piece; false when it failed.
  [[nodiscard]] bool produceFront();
  // Pieces of answers made as they are sent (queueProducer) and not sent
  // yet, with what their producers read ahead, in all connections
  // together. A connection asks for its next piece only once its client
  // has taken all it was sent, and always gets one: of up to
  // Piece::kPieceRoom while these stay within this budget, past it of
  // kSmallPiece. So a client that reads gets its answer however many
  // others have stopped reading theirs, and a thousand that stop hold the
  // budget and a small piece each: sized so that they add well under 64 MiB
  // to the process, pieces counted whole until freed and the allocator's
  // overhead included.
  static constexpr size_t kProducedBudget = size_t(8) << 20;
  static constexpr size_t kSmallPiece = size_t(4) << 10;
  // About the most bytes the next piece should hold now (Piece::room).
  static size_t pieceRoom();
  // A turn among the producers running at once (socket_stream.cpp); a turn
  // claimed is ended by endProducerTurn.
  static bool claimProducerTurn();
  static void endProducerTurn();
  enum class Flush { Done, WouldBlock, Failed, NeedsProducer };
  // Sends what is queued, as far as the socket takes it (all of it, waiting,
  // when not queueing).
  Flush flushQueued();
  // Sends what is queued as far as the socket takes it now, never waiting.
  Flush flushQueuedNow();

  // Half-closes, discards what the client still sends for a short while
  // (so it can read our answer instead of a reset), then closes.
  void lingeringClose();
  // The same without waiting, for an event loop: beginLingering
  // half-closes, dropLingering drops what has arrived and is true once
  // there is nothing more to wait for, lingerOverdue tells when the time
  // for it is up (a monotonic time in milliseconds).
  void beginLingering();
  bool dropLingering();
  bool lingerOverdue(int64_t nowMillis) const { return nowMillis >= lingerUntil_; }
  static int64_t nowMillis();

 private:
  // One read from the transport, waiting while there is nothing yet when `wait`.
  IoResult receive(char* out, size_t n, bool wait);
  ssize_t fillBuffer(size_t maxBuffered, bool wait);

  // Output waiting for room in the socket: bytes, or a range of a file.
  struct Pending {
    std::string bytes;
    size_t sent = 0;  // of `bytes`: kept whole, so a large piece sent in many writes isn't moved each time
    int64_t offset = 0;
    int64_t count = 0;
    bool more = false;
    std::shared_ptr<const void> keep;  // what the file's owner needs until it is sent
    // Our own duplicate of the file's descriptor; declared after `keep`, so
    // that it is closed first.
    sys::UniqueFd file;
    PieceProducer producer;  // set for a part made as it is sent
    // What a producer made, counted whole until the piece is freed: a piece
    // partly sent still holds all of its memory.
    size_t producedBytes = 0;
    // Of a producer's entry: what it keeps for its next pieces (Piece::readAhead).
    size_t readAhead = 0;
  };
  // Counts bytes made (or read ahead) into this connection's holding and
  // the budget (added), or out of them (removed).
  void holdProduced(size_t added, size_t removed);
  void queueBytes(const iovec* pieces, size_t count, bool more);
  [[nodiscard]] bool queueFile(int fileFd, int64_t offset, int64_t count, std::shared_ptr<const void> keep);
  // Sends the front of the queue; false when the socket is full or failed.
  Flush sendFront();
  // What a send does after queueing: while handing off, waits until the
  // queue is within its bounds again; false when the client is gone.
  [[nodiscard]] bool keepQueueWithinBounds();
  bool waitForRoom();

  std::unique_ptr<Transport> transport_;
  bool queueing_ = false;
  bool handOff_ = false;
  int waitLimit_ = -1;
  std::function<bool()> inputWait_;
  uint64_t bytesMoved_ = 0;
  size_t queuedBytes_ = 0;  // of the queue's byte pieces
  size_t queuedFiles_ = 0;
  size_t heldProduced_ = 0;  // of producedUnsent (socket_stream.cpp), this connection's part
  int64_t lingerUntil_ = 0;
  size_t lingerDropped_ = 0;
  std::vector<Pending> queue_;  // rarely more than a few: an empty vector costs nothing
  char* buf_ = nullptr;  // size_ bytes, from takeBuffer (socket_stream.cpp)
  size_t size_ = 0;
  bool readFull_ = false;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace http
