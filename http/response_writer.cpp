#include "http/response_writer.h"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "http/event_stream.h"
#include "http/header_text.h"
#include "http/status_text.h"
#include "sys/fs.h"
#include "sys/second_clock.h"
#include "text/ascii.h"

namespace http {
namespace {

// ---- Sizes of an answer's buffering, and why --------------------------------

// Bytes of body kept back before the answer goes out without a known length:
// nearly every JSON answer and listing fits and so gets a Content-Length,
// while a larger one is streamed and a writer's memory stays bounded.
constexpr size_t kBufferBeforeStreaming = 256 * 1024;
// File bodies up to this size are read into memory and sent with their
// header in one write: cheaper than a header write plus sendfile. (At 64 KiB
// the copy costs more: 64 connections got 135-140k answers/s so against
// 176-191k by sendfile; between 8 and 32 KiB the two were within noise.)
constexpr int64_t kGatherFileBytes = 32 * 1024;
// A handler's Content-Length above this is taken as invalid and dropped: it
// keeps the digit-by-digit reading far from overflowing a signed 64-bit
// count, and no real body comes near 2^58 bytes.
constexpr int64_t kLargestLengthBeforeDigit = int64_t(1) << 58;
// Room for a chunk's size line: 16 hex digits of a 64-bit count, CRLF and
// the terminating NUL.
constexpr size_t kChunkSizeLine = 32;
// A file's answer has about six fields before Date.
constexpr size_t kUsualAnswerFields = 8;
// The largest body buffer a thread keeps for its next answer: room for a
// file sent from memory, not for a streamed answer's 256 KiB.
constexpr size_t kKeptBufferBytes = 64 * 1024;

// "Sun, 05 Nov 2023 09:41:27 GMT".
const std::string& currentDate() {
  thread_local sys::SecondClock clock("%a, %d %b %Y %H:%M:%S GMT", false);
  return clock.text();
}

// The body buffer of the last answer on this thread, kept for the next one
// when it stayed small.
std::string& spareBuffer() {
  thread_local std::string spare;
  return spare;
}

}  // namespace

ConnectionResponseWriter::ConnectionResponseWriter(SocketStream& stream, const Request& request, bool keepAlive,
                                                   bool onLoop)
    : stream_(stream), request_(request), isHead_(request.method == "HEAD"), keepAlive_(keepAlive), onLoop_(onLoop) {
  headers_.reserve(kUsualAnswerFields);
  buffer_.swap(spareBuffer());
}

ConnectionResponseWriter::~ConnectionResponseWriter() {
  if (buffer_.capacity() > kKeptBufferBytes) return;
  buffer_.clear();
  buffer_.swap(spareBuffer());
}

void ConnectionResponseWriter::continueOnPool(Request& r, Handler rest) {
  // Off a loop, or once part of the answer is fixed, the rest can only
  // follow here.
  if (!onLoop_ || status_ != 0 || bodyBytes_ > 0 || poolPart_) {
    rest(*this, r);
    return;
  }
  poolPart_ = std::move(rest);
}

Handler ConnectionResponseWriter::takePoolPart(Headers& fields) {
  if (!poolPart_) return nullptr;
  fields = std::move(headers_);
  Handler part = std::move(poolPart_);
  poolPart_ = nullptr;
  return part;
}

bool ConnectionResponseWriter::streamFrom(std::shared_ptr<StreamSource> source) {
  if (headSent_ || bodyBytes_ > 0 || isHead_ || broken_) return false;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed()) return false;
  // The body ends with the connection: nothing after it to frame it for.
  keepAlive_ = false;
  streamed_ = true;
  if (!flushHead(false)) return false;
  streamSource_ = std::move(source);
  return true;
}

void ConnectionResponseWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // Later changes to header() have no effect: the fields move to the answer.
  sentHeaders_ = std::move(headers_);
  headers_.clear();
  if (auto length = sentHeaders_.get("Content-Length")) {
    int64_t value = 0;
    bool valid = !length->empty();
    for (char c : *length) {
      if (c < '0' || c > '9' || value > kLargestLengthBeforeDigit) valid = false;
      else value = value * 10 + (c - '0');
    }
    if (valid) declaredLength_ = value;
    else sentHeaders_.remove("Content-Length");
  }
  if (auto connection = sentHeaders_.get("Connection"); connection && hasToken(*connection, "close"))
    keepAlive_ = false;
}

bool ConnectionResponseWriter::bodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

void ConnectionResponseWriter::bufferLasting() {
  buffer_.append(lasting_);
  lasting_ = {};
}

bool ConnectionResponseWriter::writeLasting(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  // Only a whole body of announced length, the answer's first bytes, is
  // held by reference: it goes out with the header when the handler ends.
  bool whole = declaredLength_ >= 0 && int64_t(data.size()) == declaredLength_;
  if (!whole || headSent_ || isHead_ || broken_ || !bodyAllowed() || bodyBytes_ > 0 ||
      data.size() >= kBufferBeforeStreaming)
    return write(data);
  bodyBytes_ = int64_t(data.size());
  lasting_ = data;
  return true;
}

bool ConnectionResponseWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (broken_ || !bodyAllowed()) return false;
  if (!lasting_.empty()) bufferLasting();
  if (declaredLength_ >= 0) {
    // Never send more than the length we announced.
    int64_t room = declaredLength_ - bodyBytes_;
    if (room <= 0) return true;
    if (int64_t(data.size()) > room) data = data.substr(0, size_t(room));
  }
  bodyBytes_ += int64_t(data.size());
  if (isHead_) return true;
  buffer_.append(data);
  if (buffer_.size() < kBufferBeforeStreaming) return true;
  if (!headSent_ && !flushHead(false)) return false;
  return sendBuffered();
}

int64_t ConnectionResponseWriter::sendFileKeeping(int fd, int64_t offset, int64_t count,
                                                  std::shared_ptr<const void> keep) {
  if (status_ == 0) writeHeader(200);
  if (broken_ || !bodyAllowed()) return 0;
  if (declaredLength_ >= 0 && count > declaredLength_ - bodyBytes_) count = declaredLength_ - bodyBytes_;
  if (count <= 0) return 0;
  if (!lasting_.empty()) bufferLasting();
  if (isHead_) {
    bodyBytes_ += count;
    return count;
  }
  // Only an announced length lets the body wait for the header: without
  // one, the answer's framing depends on when the header goes out.
  if (!headSent_ && declaredLength_ >= 0 && int64_t(buffer_.size()) + count <= kGatherFileBytes)
    return bufferFile(fd, offset, count);
  bodyBytes_ += count;
  if (!headSent_ && !flushHead(false)) return 0;
  if (!sendBuffered()) return 0;
  if (chunked_) {
    char size[kChunkSizeLine];
    int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(count));
    if (!stream_.send(std::string_view(size, size_t(n)), true)) return broken_ = true, 0;
  }
  int64_t sent = stream_.sendFile(fd, offset, count, std::move(keep));
  if (sent < count) {
    // The answer can't be completed: the file shrank or the client left.
    broken_ = true;
    return sent;
  }
  if (chunked_ && !stream_.send("\r\n", true)) broken_ = true;
  return sent;
}

int64_t ConnectionResponseWriter::bufferFile(int fd, int64_t offset, int64_t count) {
  size_t start = buffer_.size();
  buffer_.resize(start + size_t(count));
  // Short when the file shrank: the answer ends short, as with sendfile.
  size_t got = sys::preadFully(fd, buffer_.data() + start, size_t(count), offset);
  buffer_.resize(start + got);
  bodyBytes_ += int64_t(got);
  return int64_t(got);
}

bool ConnectionResponseWriter::writeDeferred(Producer next) {
  if (status_ == 0) writeHeader(200);
  if (broken_ || !bodyAllowed()) return false;
  // Only a pool thread's answer of unknown length waits for its client;
  // on a loop, for HEAD and for a body of announced length the pieces are
  // made at once.
  if (onLoop_ || isHead_ || declaredLength_ >= 0) {
    for (;;) {
      std::string piece;
      Produced made = next(piece);
      if (made == Produced::Failed) return !(broken_ = true);
      if (!write(piece)) return false;
      if (made == Produced::Last) return true;
    }
  }
  return queueDeferred([next = std::move(next)](Piece& out) { return next(out.bytes); }, 0);
}

bool ConnectionResponseWriter::writeDeferredPieces(PieceProducer next, size_t heldBefore) {
  if (status_ == 0) writeHeader(200);
  if (broken_ || !bodyAllowed()) return false;
  // On a loop and for HEAD the pieces are made at once.
  if (onLoop_ || isHead_) return ResponseWriter::writeDeferredPieces(std::move(next));
  // The producer makes the rest of the announced length, or fails and
  // closes the connection.
  if (declaredLength_ >= 0) bodyBytes_ = declaredLength_;
  return queueDeferred(std::move(next), heldBefore);
}

bool ConnectionResponseWriter::queueDeferred(PieceProducer next, size_t heldBefore) {
  if (!sendBeforeDeferred()) return false;
  if (!chunked_) {
    stream_.queueProducer(std::move(next), heldBefore);
    return true;
  }
  // Each piece its own chunk; a chunked answer has no framing for a file range.
  stream_.queueProducer(
      [next = std::move(next)](Piece& out) {
        Produced made = next(out);
        if (out.fileFd >= 0) return Produced::Failed;
        if (!out.bytes.empty()) {
          // Framed in a string of just its size: a piece is counted by its
          // size while it waits for its client.
          char size[kChunkSizeLine];
          int n = std::snprintf(size, sizeof size, "%zx\r\n", out.bytes.size());
          std::string framed;
          framed.reserve(size_t(n) + out.bytes.size() + 2);
          framed.append(size, size_t(n)).append(out.bytes).append("\r\n");
          out.bytes.swap(framed);
        }
        return made;
      },
      heldBefore);
  return true;
}

bool ConnectionResponseWriter::sendBeforeDeferred() {
  if (!lasting_.empty()) bufferLasting();
  if (!headSent_ && !flushHead(false)) return false;
  return sendBuffered();
}

bool ConnectionResponseWriter::sendChunk(std::string_view data) {
  char size[kChunkSizeLine];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  iovec pieces[3] = {{size, size_t(n)}, {const_cast<char*>(data.data()), data.size()}, {const_cast<char*>("\r\n"), 2}};
  return stream_.send(pieces, 3);
}

bool ConnectionResponseWriter::sendBuffered() {
  if (buffer_.empty()) return !broken_;
  bool ok = chunked_ ? sendChunk(buffer_) : stream_.send(buffer_);
  buffer_.clear();
  if (!ok) broken_ = true;
  return ok;
}

bool ConnectionResponseWriter::flushHead(bool final) {
  if (status_ == 0) writeHeader(200);
  headSent_ = true;
  Headers& h = sentHeaders_;
  if (!bodyAllowed()) {
    h.remove("Content-Length");
    h.remove("Transfer-Encoding");
    buffer_.clear();
    lasting_ = {};
  } else if (declaredLength_ < 0 && !streamed_) {
    if (final) {
      // The whole body is known: announce its length (a HEAD that wrote
      // nothing announces none).
      if (!isHead_ || bodyBytes_ > 0) h.set("Content-Length", std::to_string(bodyBytes_));
    } else if (request_.version >= 11) {
      chunked_ = true;
      h.set("Transfer-Encoding", "chunked");
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
  }
  // Date and Connection go last, in that order, as if set now; the
  // snapshot itself is left as it is.
  bool addDate = !h.has("Date");
  std::string_view connection;
  if (!keepAlive_ && request_.version >= 11) connection = "close";
  else if (keepAlive_ && request_.version == 10) connection = "keep-alive";

  // One buffer per thread for the head: it is sent (or copied into the
  // queue) before this returns.
  thread_local std::string head;
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  std::string_view reason = statusText(status_);
  head += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
  head += "\r\n";
  auto field = [](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    // A line break in a value would split the header: send it as a space.
    size_t start = head.size();
    head += value;
    for (size_t i = start; i < head.size(); ++i)
      if (head[i] == '\r' || head[i] == '\n') head[i] = ' ';
    head += "\r\n";
  };
  for (const auto& [name, value] : h.fields()) {
    if (connection.empty() || !text::equalsIgnoringCase(name, "Connection")) field(name, value);
  }
  if (addDate) field("Date", currentDate());
  if (!connection.empty()) field("Connection", connection);
  head += "\r\n";
  std::string_view body = lasting_.empty() ? std::string_view(buffer_) : lasting_;
  if (final && !chunked_ && !body.empty()) {
    iovec pieces[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    bool ok = stream_.send(pieces, 2);
    buffer_.clear();
    lasting_ = {};
    if (!ok) broken_ = true;
    return ok;
  }
  if (!stream_.send(head, !final)) broken_ = true;
  return !broken_;
}

void ConnectionResponseWriter::finish() {
  if (!headSent_) {
    // A failed send has marked the writer broken, which is all finish needs.
    (void)flushHead(true);
  } else if (sendBuffered() && chunked_ && !stream_.send("0\r\n\r\n")) {
    broken_ = true;
  }
  // A body shorter than its announced length leaves the client waiting.
  if (!isHead_ && bodyAllowed() && declaredLength_ >= 0 && bodyBytes_ < declaredLength_) broken_ = true;
}

}  // namespace http
