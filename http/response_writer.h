// The answer of one request on a connection: buffers small answers so they
// go out with a Content-Length in one write, streams large ones chunked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/message.h"
#include "http/socket_stream.h"

namespace http {

class ConnectionResponseWriter : public ResponseWriter {
 public:
  // keepAlive: whether the request allows the connection to stay open;
  // onLoop: whether the handler runs on an event loop.
  ConnectionResponseWriter(SocketStream& stream, const Request& request, bool keepAlive, bool onLoop = false);
  ~ConnectionResponseWriter() override;
  ConnectionResponseWriter(const ConnectionResponseWriter&) = delete;
  ConnectionResponseWriter& operator=(const ConnectionResponseWriter&) = delete;

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool writeLasting(std::string_view data) override;
  int64_t sendFile(int fd, int64_t offset, int64_t count) override { return sendFileKeeping(fd, offset, count, {}); }
  int64_t sendFileKeeping(int fd, int64_t offset, int64_t count, std::shared_ptr<const void> keep) override;
  bool headersSent() const override { return headSent_; }
  void closeAfter() override { keepAlive_ = false; }
  bool onLoop() const override { return onLoop_; }
  void continueOnPool(Request& r, Handler rest) override;
  bool sendQueuedFor(int millis) override { return stream_.flushFor(millis); }
  bool writeDeferred(Producer next) override;
  bool writeDeferredPieces(PieceProducer next, size_t heldBefore = 0) override;
  size_t firstPieceRoom() const override { return SocketStream::pieceRoom(); }
  // The rest of the work continueOnPool kept for a pool thread, if any; the
  // header fields set before it move into `fields`.
  Handler takePoolPart(Headers& fields);
  bool streamFrom(std::shared_ptr<StreamSource> source) override;
  // The stream the handler turned the answer into, if any.
  std::shared_ptr<StreamSource> takeStream() { return std::move(streamSource_); }

  // Completes the answer once the handler has returned.
  void finish();
  bool keepAlive() const { return keepAlive_ && !broken_; }
  bool statusSet() const { return status_ != 0; }

 private:
  bool bodyAllowed() const;
  // Sends status line and headers, plus the buffered body when `final`.
  [[nodiscard]] bool flushHead(bool final);
  [[nodiscard]] bool sendBuffered();
  // Sends the head and what is buffered, before a producer's pieces.
  [[nodiscard]] bool sendBeforeDeferred();
  [[nodiscard]] bool sendChunk(std::string_view data);
  // Sends what comes before and queues the producer (framed as chunks in a
  // chunked answer) to make the rest as the client takes it.
  [[nodiscard]] bool queueDeferred(PieceProducer next, size_t heldBefore);
  // Copies a lasting body into the buffer, ahead of what follows it.
  void bufferLasting();
  // Reads a small file range into the buffer, to go out with the header.
  int64_t bufferFile(int fd, int64_t offset, int64_t count);

  SocketStream& stream_;
  const Request& request_;
  bool isHead_;
  bool keepAlive_;
  bool onLoop_;
  Handler poolPart_;  // kept by continueOnPool
  bool streamed_ = false;  // a stream's head: no length, no chunks
  std::shared_ptr<StreamSource> streamSource_;
  Headers headers_;       // what the handler sets
  Headers sentHeaders_;   // the snapshot taken when the status was fixed
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  int64_t declaredLength_ = -1;  // Content-Length set by the handler
  int64_t bodyBytes_ = 0;        // body bytes written (or counted, for HEAD)
  std::string buffer_;
  // A body given by writeLasting, not copied: sent with the header, or
  // moved into buffer_ when more of the answer follows.
  std::string_view lasting_;
};

}  // namespace http
