// The request and response types every handler of the server sees.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class StreamSource;

// "content-type" -> "Content-Type": each dash-separated word capitalised.
std::string canonicalHeaderName(std::string_view name);

// Header fields in arrival (or insertion) order; names compare without regard
// to ASCII case.
//
// A request and its answer each fill a handful of fields, so the storage
// outlives them: removed and cleared fields keep their strings' room for
// the next value, and a dropped set of fields goes back to its thread for
// the next Headers made there. A busy server thus fills fields without
// calling malloc.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers();
  ~Headers();
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;

  // The first value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replace semantics: afterwards exactly one value under the canonical name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { count_ = 0; }
  // Frees the spare slots and any room beyond what the fields hold.
  void shrinkToFit();
  // Like clear, keeping the room only while it is of the usual size.
  void reset();
  std::span<const Field> fields() const { return {slots_.data(), count_}; }
  // Room for n fields without growing (an answer sets a handful).
  void reserve(size_t n) { slots_.reserve(n); }

 private:
  // The first count_ slots are the fields; those after them are spare.
  std::vector<Field> slots_;
  size_t count_ = 0;
};

// The request body as a stream. read() returns the number of bytes read (> 0),
// 0 at the end of the body, or -1 on failure (the client went away, broken
// chunked framing); error() then says why. The first read of a request that
// asked for "Expect: 100-continue" sends the interim answer.
class Body {
 public:
  virtual ~Body() = default;
  virtual ssize_t read(char* buf, size_t n) = 0;
  virtual const std::string& error() const = 0;
  // The Content-Length of the request, or -1 for a chunked body.
  virtual int64_t declaredLength() const = 0;
};

struct Request {
  std::string method;      // as sent, case kept
  std::string target;      // the request-target as sent
  std::string path;        // percent-decoded path
  std::string rawPath;     // the encoded path when it differs from the standard encoding of path, else empty
  std::string rawQuery;    // text after the first '?', without it
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string remoteAddr;  // "127.0.0.1:52114" or "[::1]:52114"
  Body* body = nullptr;    // never null while a handler runs
  // The route table's choice for this request, made once when it decides
  // between event loop and pool and taken again when it serves: a route's
  // index, or one of these.
  static constexpr int kNotChosen = -1;
  static constexpr int kTableAnswers = -2;  // a redirect, 404 or 400 of the table itself
  mutable int routeChoice = kNotChosen;

  // Every string member, for what is done to all of them alike (a new
  // string member belongs here).
  std::array<std::string*, 6> strings() { return {&method, &target, &path, &rawPath, &rawQuery, &remoteAddr}; }
  // Empties every field for the next request; strings and header fields
  // keep their room. (A new member must be reset here too.)
  void clear() {
    for (std::string* s : strings()) s->clear();
    version = 11;
    headers.reset();
    body = nullptr;
    routeChoice = kNotChosen;
  }
  // Gives back any room beyond what the fields hold.
  void shrinkToFit() {
    for (std::string* s : strings()) s->shrink_to_fit();
    headers.shrinkToFit();
  }
};

// A part of an answer made piece by piece (ResponseWriter::writeDeferred):
// each call appends the next piece to `out` and tells whether more follow.
enum class Produced { More, Last, Failed };
using Producer = std::function<Produced(std::string& out)>;
// A piece that may end in a range of an open file, sent from the file
// (sendfile) once the bytes before it have gone; the descriptor need only
// stay open until the producer's next call (the answer keeps its own).
struct Piece {
  std::string bytes;
  int fileFd = -1;
  int64_t offset = 0;
  int64_t count = 0;
  // Given to the producer: about the most bytes the piece should hold, what
  // the budget of pieces not yet sent leaves now (kPieceRoom at most, a
  // small piece when it is used up: SocketStream::pieceRoom).
  size_t room = kPieceRoom;
  // Set by the producer: bytes it keeps for its next pieces (input read
  // ahead), counted with the answer's pieces not yet sent until its next call.
  size_t readAhead = 0;
  static constexpr size_t kPieceRoom = size_t(1) << 20;
};
using PieceProducer = std::function<Produced(Piece& out)>;

class ResponseWriter;
using Handler = std::function<void(ResponseWriter&, Request&)>;

// What a handler writes its answer through. Status and headers go out at the
// first of: writeHeader(), the first body byte that leaves the buffer, the
// handler's return. Headers set after that have no effect. For HEAD requests
// body bytes are counted but never sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Fixes the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes (status 200 when none was set). False once the client is gone.
  [[nodiscard]] virtual bool write(std::string_view data) = 0;
  // Like write, for bytes that stay as they are until the answer is
  // complete, just after the handler returns (a cached file's content):
  // the writer may send them from where they are instead of copying them.
  [[nodiscard]] virtual bool writeLasting(std::string_view data) { return write(data); }
  // Sends count bytes of the open file fd starting at offset, straight from
  // the file (sendfile). Returns the bytes sent; fewer than count means the
  // file ended early or the client went away, and the connection is closed.
  virtual int64_t sendFile(int fd, int64_t offset, int64_t count) = 0;
  // Like sendFile, keeping `keep` alive until those bytes have gone out:
  // what the file's owner needs until then (a spool file's room in its
  // budget), where the writer may send them after the handler returns.
  virtual int64_t sendFileKeeping(int fd, int64_t offset, int64_t count, std::shared_ptr<const void> /*keep*/) {
    return sendFile(fd, offset, count);
  }
  virtual bool headersSent() const = 0;
  // The connection is closed after this answer.
  virtual void closeAfter() = 0;
  // Whether the handler runs on an event loop, where it must never wait.
  virtual bool onLoop() const { return false; }
  // Hands the rest of the request's work, which may wait (a store locked
  // elsewhere, a large directory), to a thread where waiting is fine, with
  // what the handler has read so far captured in `rest`. On an event loop,
  // before anything is written, `rest` is kept: the handler returns at once,
  // and `rest` runs once on a pool thread, with a writer that holds the
  // header fields set so far; nothing before it runs again. Anywhere else
  // `rest` runs now, on this thread.
  virtual void continueOnPool(Request& r, Handler rest) { rest(*this, r); }
  // Turns the answer into a stream that stays open after the handler
  // returns, fed by `source` (http/event_stream.h): status and headers go
  // out now, with no length, and the connection closes when the stream
  // ends. Only before any body byte; false where the connection can't hold
  // a stream (then nothing was sent).
  [[nodiscard]] virtual bool streamFrom(std::shared_ptr<StreamSource>) { return false; }
  // The room a new answer's first piece may take now (Piece::room), for a
  // handler that makes it before the answer begins.
  virtual size_t firstPieceRoom() const { return Piece::kPieceRoom; }
  // Appends the rest of the body as `next` makes it, and ends the answer
  // there (nothing may be written after it). The writer may call `next`
  // after the handler has returned, on another thread, each time only once
  // the client has taken what came before: so a client that stops reading
  // holds no thread and at most a piece in memory. Failed cuts the answer
  // short and closes the connection. False once the client is gone.
  virtual bool writeDeferred(Producer next) {
    for (;;) {
      std::string piece;
      Produced made = next(piece);
      if (made == Produced::Failed) {
        closeAfter();
        return false;
      }
      if (!write(piece)) return false;
      if (made == Produced::Last) return true;
    }
  }
  // The same with pieces that may end in a file range, for an answer of
  // announced length (the Content-Length set before): what the producer
  // makes must add up to it. Each call comes only once the client has
  // taken all that came before, file ranges included. An answer of unknown
  // length takes byte pieces only (a file range fails it). heldBefore:
  // what `next` holds before its first call (a first piece made already),
  // counted with the answer's pieces from now on.
  virtual bool writeDeferredPieces(PieceProducer next, size_t heldBefore = 0) {
    (void)heldBefore;
    for (;;) {
      Piece piece;
      Produced made = next(piece);
      if (made == Produced::Failed) {
        closeAfter();
        return false;
      }
      if (!write(piece.bytes)) return false;
      if (piece.fileFd >= 0 && sendFile(piece.fileFd, piece.offset, piece.count) != piece.count) return false;
      if (made == Produced::Last) return true;
    }
  }
  // Sends output the connection holds queued for up to `millis` (-1: until
  // all of it is sent, each wait bounded by the progress deadline), waiting
  // for the client meanwhile: for a handler with time to spare while work
  // of its own finishes elsewhere, or that must know its output has gone.
  // True while output remains queued and the client may still take it.
  virtual bool sendQueuedFor(int /*millis*/) { return false; }
};

// Whether a step gave the answer itself (or took the request over), so that
// the caller has nothing more to do. Neither value is a failure.
enum class Answered { No, Yes };

}  // namespace http
