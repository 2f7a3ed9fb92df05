// Request bodies read straight from the connection: a fixed length, or the
// chunked coding (RFC 9112 section 7.1).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/message.h"
#include "http/socket_stream.h"

namespace http {

class RequestBody : public Body {
 public:
  // length: the Content-Length, or -1 for a chunked body. beforeFirstRead
  // runs once before the first byte is read (the "100 Continue" answer).
  RequestBody(SocketStream& stream, int64_t length, std::function<void()> beforeFirstRead);
  ~RequestBody() override;

  ssize_t read(char* buf, size_t n) override;
  const std::string& error() const override { return error_; }
  int64_t declaredLength() const override { return length_; }

  // True once the whole body has been read.
  bool complete() const { return state_ == State::Done; }
  bool started() const { return started_; }
  // True once a read has failed (the client left, broken chunked framing).
  bool failed() const { return state_ == State::Failed; }
  // Bytes still to come of a fixed-length body (0 for a chunked one).
  int64_t remainingFixed() const { return state_ == State::Fixed ? remaining_ : 0; }
  // Reads and drops the rest of the body, up to `limit` bytes. True when the
  // body ended within the limit.
  [[nodiscard]] bool discardRest(int64_t limit);

 private:
  enum class State { Fixed, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Failed };

  ssize_t readFixed(char* buf, size_t n);
  ssize_t readChunked(char* buf, size_t n);
  // Takes one line (without its CR LF) from the input; false on failure.
  bool takeLine(std::string& line);
  ssize_t fail(std::string text);
  // Before a read of n bytes with nothing buffered: waits, briefly, until a
  // batch of the body has arrived (see kBatchBytes).
  void awaitBatch(size_t n);
  void setLowWater(int bytes);

  SocketStream& stream_;
  int64_t length_;
  int64_t remaining_ = 0;  // of the fixed body, or of the current chunk
  State state_;
  bool started_ = false;
  std::function<void()> beforeFirstRead_;
  std::string error_;
  int lowWater_ = 1;  // the socket's SO_RCVLOWAT as we set it
  bool batching_ = true;
};

}  // namespace http
