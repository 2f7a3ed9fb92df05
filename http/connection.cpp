#include "http/connection.h"

#include <execinfo.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "http/event_loop.h"
#include "http/fiber.h"
#include "http/header_text.h"
#include "http/recycled.h"
#include "http/request_body.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "http/socket_stream.h"
#include "http/status_text.h"
#include "http/url.h"
#include "http/worker_pool.h"
#include "sys/log.h"
#include "text/ascii.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// ---- Limits and timings of a connection, and why ----------------------------

// What is left of an unread request body that we read and drop to keep the
// connection; beyond it the connection is closed instead. Dropping a few
// hundred KiB costs less than a new connection; dropping more would let a
// refused upload keep a thread busy reading it.
constexpr int64_t kDiscardLimit = 256 * 1024;
// Room past the header limit for one read: a head just within the limit
// still arrives whole with the first bytes after it, while no client can
// make us hold more than the limit and this.
constexpr size_t kHeadReadSlack = 4096;
// Frames and bytes of the stack trace a handler fault logs: the handler and
// the levels above it tell the fault, and a deep recursion can't write
// megabytes into one log line.
constexpr int kTraceFrames = 64;
constexpr size_t kMaxTrace = 65536;
// How long a pool thread waits for the next request of the connection it
// just answered before handing it back to its loop: a client that sends its
// next request at once (a pipeline, a page's burst) is served on, while an
// idle one costs the thread no more than a millisecond.
constexpr int kStayOnPoolMillis = 1;
// Requests kept whole per thread once answered, and the largest string room
// a kept one may hold: a request, its successor being read and one to
// spare, each of the usual size (a hostile client's long target isn't kept).
constexpr size_t kExchangesKeptPerThread = 4;
constexpr size_t kKeptRequestBytes = 2048;
// A stream's bytes taken at a time: what the loop may hold of one listener
// beyond what the socket has taken, and a slice short enough that one
// listener with much to catch up on doesn't hold up the loop's others.
constexpr size_t kStreamPullBytes = 64 * 1024;
// The kernel's send buffer of a stream's socket (it doubles the figure):
// left to itself it grows to megabytes for a reader that doesn't read,
// hiding how far behind that reader is from the stream's source.
constexpr int kStreamSocketBuffer = 128 * 1024;
// Room for what a stream's client sends, read only to be dropped.
constexpr size_t kDroppedInputBytes = 4096;
// Bodies up to this size are read on the event loop before their handler
// runs on the pool, so a client that sends part of one and stops holds
// memory of the body's size (under the budget of unfinished requests), not
// a thread. Larger ones (uploads) stream through the handler.
constexpr int64_t kParkedBodyLimit = 64 * 1024;
constexpr std::string_view kMultipartPrefix = "multipart/";

}  // namespace

// A request on its way from its head to its handler. Each thread keeps a
// few whole once they are done with, so the next request's strings and
// fields are copied into room they already have instead of new memory.
struct Exchange {
  Request request;
  int64_t bodyLength = 0;  // -1 for a chunked body
  bool expectContinue = false;
  // What a handler on an event loop left for a pool thread
  // (ResponseWriter::continueOnPool): the rest of its work, run there in
  // its place, and the header fields it had set.
  Handler poolPart;
  Headers poolPartFields;

  bool worthKeeping() {
    for (const std::string* s : request.strings())
      if (s->capacity() > kKeptRequestBytes) return false;
    return true;
  }
};

namespace {

using ExchangeStock = KeptValues<std::unique_ptr<Exchange>, kExchangesKeptPerThread>;

ExchangePtr takeExchange() {
  std::unique_ptr<Exchange> x;
  if (ExchangeStock* stock = threadStock<ExchangeStock>()) x = stock->take();
  return ExchangePtr(x ? x.release() : new Exchange);
}

}  // namespace

void ReleaseExchange::operator()(Exchange* x) const noexcept {
  std::unique_ptr<Exchange> owned(x);
  ExchangeStock* stock = threadStock<ExchangeStock>();
  if (!stock || !owned->worthKeeping()) return;
  owned->request.clear();
  owned->bodyLength = 0;
  owned->expectContinue = false;
  owned->poolPart = nullptr;
  owned->poolPartFields.reset();
  stock->give(std::move(owned));
}

// Beast reads the request line and header; the body is ours. The request
// line and fields go straight into the request that will carry them.
class HeadParser : public bhttp::basic_parser<true> {
 public:
  ExchangePtr exchange;  // from the request line on
  int hostFields = 0;
  bool unsupportedCoding = false;

 protected:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    exchange = takeExchange();
    Request& r = exchange->request;
    r.method.assign(m.data(), m.size());
    r.target.assign(t.data(), t.size());
    r.version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    // Only the chunked coding is understood.
    if (text::equalsIgnoringCase(n, "Transfer-Encoding") && !text::equalsIgnoringCase(text::trimBlanks(v), "chunked")) unsupportedCoding = true;
    if (text::equalsIgnoringCase(n, "Host")) ++hostFields;
    exchange->request.headers.add(n, v);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

enum class HeadOutcome { NeedMore, Ok, Closed, Malformed, TooLarge, UnsupportedCoding };

namespace {

// A complete header that the syntax allows but that we refuse before any
// handler or body reader sees it.
bool headIsMalformed(const HeadParser& parser) {
  // Every HTTP/1.1 request names one host, and no request names two
  // (RFC 9112 section 3.2).
  int version = parser.exchange->request.version;
  if (parser.hostFields > 1 || (version >= 11 && parser.hostFields == 0)) return true;
  // Bodies are counted in signed 64 bits: a larger length must not turn
  // into the "unknown length" of a chunked body.
  auto length = parser.content_length();
  return !parser.chunked() && length && *length > uint64_t(std::numeric_limits<int64_t>::max());
}

// Whether the input holds the blank line that ends a header.
bool holdsHeaderEnd(std::string_view in) { return in.find("\r\n\r\n") != std::string_view::npos; }

}  // namespace

// The request line and header of one request, read as input arrives.
class HeadReader {
 public:
  // Made and dropped once per request: a few freed ones are kept per thread.
  static void* operator new(size_t size) { return KeptBlocks<HeadReader>::take(size); }
  static void operator delete(void* block, size_t size) noexcept {
    KeptBlocks<HeadReader>::give(block, size);
  }

  explicit HeadReader(size_t limit) : limit_(limit) {
    parser.eager(false);
    parser.header_limit(uint32_t(limit));
    // Body sizes are the handlers' business; the parser only frames the header.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Parses what is buffered and, with `receive`, reads more: waiting for it
  // with `wait`, else stopping with NeedMore when nothing has arrived.
  HeadOutcome advance(SocketStream& stream, bool receive, bool wait) {
    outcome = parse(stream, receive, wait);
    return outcome;
  }
  bool started() const { return gotAny_; }
  // A head left half-read holds what it has parsed in memory of its size,
  // not the room of the requests its request object served before.
  void compact() {
    if (parser.exchange) parser.exchange->request.shrinkToFit();
  }

  HeadParser parser;
  HeadOutcome outcome = HeadOutcome::NeedMore;

 private:
  HeadOutcome parse(SocketStream& stream, bool receive, bool wait) {
    for (;;) {
      std::string_view in = stream.buffered();
      // Empty lines before a request line are ignored (RFC 9112 section 2.2).
      size_t skip = 0;
      while (!gotAny_ && skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
      stream.consume(skip);
      in.remove_prefix(skip);
      if (!in.empty()) {
        gotAny_ = true;
        error_code ec;
        size_t used = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
        stream.consume(used);
        if (!ec && parser.is_header_done()) return headIsMalformed(parser) ? HeadOutcome::Malformed : HeadOutcome::Ok;
        if (ec == bhttp::error::header_limit) return HeadOutcome::TooLarge;
        // The parser may wait for bytes a short request line lacks ("GET / "
        // without a version), but no later byte can belong to a header that
        // has already ended.
        if (ec == bhttp::error::need_more && holdsHeaderEnd(in.substr(used))) return HeadOutcome::Malformed;
        if (ec && ec != bhttp::error::need_more) {
          return parser.unsupportedCoding ? HeadOutcome::UnsupportedCoding : HeadOutcome::Malformed;
        }
        if (!ec) continue;
      }
      if (stream.buffered().size() > limit_) return HeadOutcome::TooLarge;
      if (!receive) return HeadOutcome::NeedMore;
      ssize_t n = wait ? stream.fill(limit_ + kHeadReadSlack) : stream.fillAvailable(limit_ + kHeadReadSlack);
      if (n == SocketStream::kWouldBlock) return HeadOutcome::NeedMore;
      if (n < 0 && stream.buffered().size() >= limit_) return HeadOutcome::TooLarge;
      if (n <= 0) return gotAny_ ? HeadOutcome::Malformed : HeadOutcome::Closed;
    }
  }

  size_t limit_;
  bool gotAny_ = false;
};

namespace {

// Answers that the server gives itself, before any handler, and then closes.
void rejectRequest(SocketStream& stream, int status, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + ' ';
  reply += statusText(status);
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\n\r\n";
  reply += body;
  // The connection closes after this answer whether or not it went out.
  (void)stream.send(reply);
}

// The same with the status itself as the body ("400 Bad Request").
void rejectRequest(SocketStream& stream, int status) {
  std::string body = std::to_string(status) + ' ';
  body += statusText(status);
  rejectRequest(stream, status, body);
}

std::string currentTrace() {
  void* frames[kTraceFrames];
  int count = ::backtrace(frames, kTraceFrames);
  char** names = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; names && i < count && trace.size() < kMaxTrace; ++i) {
    trace += names[i];
    trace += '\n';
  }
  ::free(names);
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  return trace;
}

void logPanic(const std::string& peer, std::string_view what) {
  std::string message = "http: panic serving " + peer + ": ";
  message += what;
  message += '\n';
  message += currentTrace();
  sys::logLine(message);
}

// Whether the loop reads the request's body before its handler runs (see
// kParkedBodyLimit). Only a small body, and not a form: its handler takes
// the parts as they come, and may act on the first before the last has
// arrived. One that hasn't begun to arrive is waited for as well, unless
// its client may be waiting for an answer first: for "100 Continue", or
// for what the route table answers on the loop before any body (a
// redirect, a refusal); a client that waits otherwise asks for the
// interim answer.
bool parksBody(const Exchange& x, std::string_view arrived, bool answeredOnLoop) {
  if (x.bodyLength <= 0 || x.bodyLength > kParkedBodyLimit || x.expectContinue) return false;
  if (arrived.empty() && answeredOnLoop) return false;
  auto type = x.request.headers.get("Content-Type");
  std::string_view kind = type ? text::trimBlanks(*type) : std::string_view();
  return !text::equalsIgnoringCase(kind.substr(0, kMultipartPrefix.size()), kMultipartPrefix);
}

bool wantsKeepAlive(const Request& r) {
  auto connection = r.headers.get("Connection");
  if (r.version >= 11) return !(connection && hasToken(*connection, "close"));
  return connection && hasToken(*connection, "keep-alive");
}

// Completes the request the parser filled: its peer and its target's parts.
bool buildRequest(const std::string& peer, Request& r) {
  r.remoteAddr.assign(peer);
  if (r.method == "CONNECT" && (r.target.empty() || r.target[0] != '/')) return true;  // authority form
  return parseTarget(r.target, r.path, r.rawPath, r.rawQuery);
}

void warnAboutSemicolons(const Request& r) {
  if (r.rawQuery.find(';') == std::string::npos) return;
  sys::logLine(
      "http: URL query contains semicolon, which is no longer a supported separator; "
      "parts of the query may be stripped when parsed");
}

}  // namespace

namespace {

// The server's own checks of a request head. Answers refusals and
// "OPTIONS *" itself and returns nothing, with `keep` telling whether the
// connection stays open; else returns the request for its handler.
ExchangePtr checkRequest(SocketStream& stream, HeadParser& parser, const std::string& peer, bool& keep) {
  keep = false;
  ExchangePtr x = std::move(parser.exchange);
  Request& request = x->request;
  if (!buildRequest(peer, request)) {
    rejectRequest(stream, 400);
    return nullptr;
  }
  if (request.version / 10 != 1) {
    rejectRequest(stream, 505);
    return nullptr;
  }
  // "OPTIONS *" is the server's own business.
  if (request.target == "*" && request.method == "OPTIONS") {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    keep = stream.send(reply) && wantsKeepAlive(request);
    return nullptr;
  }
  if (auto expect = request.headers.get("Expect")) {
    // An HTTP/1.0 client can't know the interim answer: its "100-continue"
    // is ignored (RFC 9110 section 10.1.1) and the body read as it comes.
    if (text::equalsIgnoringCase(text::trimBlanks(*expect), "100-continue")) {
      x->expectContinue = request.version >= 11;
    } else if (!expect->empty()) {
      rejectRequest(stream, 417, "");
      return nullptr;
    }
  }
  x->bodyLength = parser.chunked() ? -1 : int64_t(parser.content_length().value_or(0));
  return x;
}

enum class RunOutcome { KeepOpen, Close, ContinuesOnPool, Stream };

RunOutcome runRequest(SocketStream& stream, Exchange& x, const std::string& peer, const Handler& handler,
                      bool onLoop, std::shared_ptr<StreamSource>& streamed);

// Runs the handler of one request, or the part of it an event loop left
// for this thread, and completes its answer; an answer that became a
// stream is left in `streamed`, a part left for a pool thread in `x`.
RunOutcome runRequest(SocketStream& stream, Exchange& x, const std::string& peer, const Handler& handler,
                      bool onLoop, std::shared_ptr<StreamSource>& streamed) {
  Request& request = x.request;
  bool expectContinue = x.expectContinue;
  ConnectionResponseWriter writer(stream, request, wantsKeepAlive(request), onLoop);
  // One pointer captured: the callback fits in std::function without an allocation.
  struct Continue {
    SocketStream& stream;
    ConnectionResponseWriter& writer;
    bool expected;
  } interim{stream, writer, expectContinue};
  RequestBody body(stream, x.bodyLength, [c = &interim] {
    // A client that never gets this sends no body: the body read then fails.
    if (c->expected && !c->writer.headersSent()) (void)c->stream.send("HTTP/1.1 100 Continue\r\n\r\n");
  });
  request.body = &body;

  try {
    if (x.poolPart) {
      writer.header() = std::move(x.poolPartFields);
      Handler rest = std::move(x.poolPart);
      x.poolPart = nullptr;
      rest(writer, request);
    } else {
      handler(writer, request);
    }
  } catch (const std::bad_alloc&) {
    logPanic(peer, "out of memory");
    return RunOutcome::Close;
  } catch (const std::exception& e) {
    logPanic(peer, e.what());
    return RunOutcome::Close;
  } catch (...) {
    logPanic(peer, "unknown exception");
    return RunOutcome::Close;
  }
  x.poolPart = writer.takePoolPart(x.poolPartFields);
  if (x.poolPart) return RunOutcome::ContinuesOnPool;
  if ((streamed = writer.takeStream())) return RunOutcome::Stream;
  // Keep the connection only if the rest of the body is small enough to
  // read and drop; a client still waiting for "100 Continue" sent none, and
  // a body known to be too long or already broken isn't read at all.
  bool drainBody = false;
  if (!body.complete()) {
    bool waitingForContinue = expectContinue && !body.started();
    bool tooLong = body.remainingFixed() > kDiscardLimit;
    if (!writer.keepAlive() || waitingForContinue || tooLong || body.failed()) writer.closeAfter();
    else drainBody = true;
  }
  writer.finish();
  warnAboutSemicolons(request);
  if (!writer.keepAlive()) return RunOutcome::Close;
  // The answer goes out before the unread body is drained: the client may
  // wait for it before sending the rest. A body that then turns out longer
  // than we drop (chunked, of unknown length) ends the connection.
  return !drainBody || body.discardRest(kDiscardLimit) ? RunOutcome::KeepOpen : RunOutcome::Close;
}

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport, std::string peer, const ServerConfig& config,
                       const Handler& handler)
    : stream_(std::make_unique<SocketStream>(std::move(transport))),
      peer_(std::move(peer)),
      config_(config),
      handler_(handler) {
  headHolding_.fd = stream_->transport().pollFd();
  stream_->setWaitLimit(config_.progressDeadlineMillis);
}

Connection::~Connection() {
  // A handler still parked (only when the loop closes a connection whose
  // socket failed) ends here: its reads fail, its destructors run.
  while (handlerFiber_) {
    stopWaiting_ = true;
    if (handlerFiber_->resume()) handlerFiber_.reset();
  }
  holdHeadMemory(0);
  endProducerTurn();
  // No wake-up may look for this connection any more.
  if (streamSource_) {
    streamSource_->setWaker({});
    streamSource_->loopSlot = nullptr;
  }
}

void Connection::holdHeadMemory(size_t bytes) {
  // Only this connection's thread reads inBudget_: the budget may change the
  // holding's count from another.
  if (!config_.headBudget || (bytes == 0 && !inBudget_)) return;
  config_.headBudget->hold(headHolding_, bytes);
  inBudget_ = bytes > 0;
}

int Connection::pollFd() const { return stream_->transport().pollFd(); }

void Connection::attachStream(StreamSource::Waker waker, void* loopSlot) {
  // Not examined: without the bound a slow reader is only noticed later.
  (void)::setsockopt(pollFd(), SOL_SOCKET, SO_SNDBUF, &kStreamSocketBuffer, sizeof kStreamSocketBuffer);
  streamSource_->loopSlot = loopSlot;
  streamSource_->setWaker(std::move(waker));
  streamAttached_ = true;
}

bool Connection::dropInput() {
  for (;;) {
    ssize_t n = stream_->fillAvailable(kDroppedInputBytes);
    stream_->consume(stream_->buffered().size());
    if (n == SocketStream::kWouldBlock) {
      stream_->releaseBuffer();
      return true;
    }
    if (n <= 0) return false;
  }
}

Connection::Next Connection::pumpStream(bool receive) {
  if (receive && !dropInput()) return Next::Closed;
  thread_local std::string pulled;
  for (;;) {
    if (stream_->hasQueued()) {
      SocketStream::Flush f = stream_->flushQueued();
      if (f == SocketStream::Flush::Failed) return Next::Closed;
      if (f == SocketStream::Flush::WouldBlock) {
        // A reader that doesn't read is looked at again on each wake-up,
        // not only when it makes room.
        streamSource_->clearWakePending();
        return streamSource_->keepsUp() ? Next::WaitForOutput : Next::Closed;
      }
    }
    // Before the pull: what arrives after it wakes the loop again.
    streamSource_->clearWakePending();
    pulled.clear();
    StreamSource::Pull p = streamSource_->pull(pulled, kStreamPullBytes);
    if (!pulled.empty() && !stream_->send(pulled)) return Next::Closed;
    if (pulled.capacity() > 2 * kStreamPullBytes) std::string().swap(pulled);
    if (p == StreamSource::Pull::End) return Next::Closed;
    if (p == StreamSource::Pull::Waiting && !stream_->hasQueued()) return Next::WaitForInput;
  }
}

Connection::Next Connection::readAvailable(bool receive) {
  waitingForRoom_ = false;
  stream_->setQueueing(true);
  stream_->setHandOff(false);
  if (streamSource_) return streamAttached_ ? pumpStream(receive) : Next::Stream;
  if (handlerParked_) return parkedHandlerCanGoOn() ? Next::Serve : Next::WaitForInput;
  for (;;) {
    if (lingering_) return stream_->dropLingering() ? Next::Closed : Next::WaitForInput;
    // Answers already given go out before the next request is read: a
    // client that doesn't read holds back only itself.
    if (stream_->hasQueued()) {
      SocketStream::Flush f = stream_->flushQueued();
      if (f != SocketStream::Flush::Done) stream_->releaseBuffer();  // an answer that waits for its client keeps no input buffer
      if (f == SocketStream::Flush::WouldBlock) return Next::WaitForOutput;
      if (f == SocketStream::Flush::Failed) return Next::Closed;
      if (f == SocketStream::Flush::NeedsProducer) return claimProducerTurn();
    }
    if (closing_) return closeOnLoop();
    if (bodyParked_) return readParkedBody();
    Next next = readHead(receive);
    if (next != Next::Serve || answerInline() == Answered::No) return next;
    if (streamSource_) return Next::Stream;
    if (exchange_ && !bodyParked_) return Next::Serve;
    receive = false;  // no read that would find nothing: the client may not have sent more
  }
}

Connection::Next Connection::claimProducerTurn() {
  // A client that has gone needs no more of its answer made.
  if (peerHasGone()) return Next::Closed;
  // The answer's next piece is made on the pool, once there is room for it
  // and a producer's turn.
  producing_ = SocketStream::claimProducerTurn();
  waitingForRoom_ = !producing_;
  return producing_ ? Next::Serve : Next::WaitForOutput;
}

bool Connection::peerHasGone() const {
  pollfd p{pollFd(), POLLOUT, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

Connection::Next Connection::closeOnLoop() {
  stream_->beginLingering();
  lingering_ = true;
  return stream_->dropLingering() ? Next::Closed : Next::WaitForInput;
}

Connection::Next Connection::readParkedBody() {
  auto length = size_t(exchange_->bodyLength);
  while (stream_->buffered().size() < length) {
    ssize_t n = stream_->fillAvailable(length);
    if (n == SocketStream::kWouldBlock) {
      holdHeadMemory(stream_->bufferBytes());
      return headHolding_.evicted.load() ? Next::Closed : Next::WaitForInput;
    }
    // A body cut short goes to its handler as it is, which answers the
    // failure as it would any other.
    if (n <= 0) break;
  }
  holdHeadMemory(0);
  bodyParked_ = false;
  return Next::Serve;
}

bool Connection::parkedHandlerCanGoOn() {
  // What the handler sent meanwhile ("100 Continue") goes out: its client
  // may wait for it before sending the body.
  if (stream_->hasQueued() && stream_->flushQueued() == SocketStream::Flush::Failed) {
    stopWaiting_ = true;
    return true;
  }
  // Input, its end, or a failed socket: the handler's read tells which.
  pollfd p{pollFd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool Connection::endParkedWait() {
  if (!handlerParked_) return false;
  stopWaiting_ = true;
  return true;
}

bool Connection::overdue(int64_t nowMillis) {
  if (lingering_) return stream_->lingerOverdue(nowMillis);
  bool midRequest = bodyParked_ || handlerParked_ || stream_->hasQueued() || (head_ && head_->started());
  uint64_t moved = stream_->bytesMoved();
  if (!midRequest || moved != movedAtLastLook_) {
    movedAtLastLook_ = moved;
    lastProgressMillis_ = nowMillis;
    return false;
  }
  return nowMillis - lastProgressMillis_ >= config_.progressDeadlineMillis;
}

Connection::Next Connection::readHead(bool receive) {
  // The budget of unfinished heads closed this connection to make room.
  if (headHolding_.evicted.load()) return Next::Closed;
  receive = receive || stream_->mayHaveMoreInput();
  if (!head_) {
    if (!receive && stream_->buffered().empty()) {
      stream_->releaseBuffer();
      return Next::WaitForInput;
    }
    head_ = std::make_unique<HeadReader>(config_.maxHeaderBytes);
  }
  switch (head_->advance(*stream_, receive, false)) {
    case HeadOutcome::NeedMore:
      // An idle connection keeps neither parser nor buffer; one in the
      // middle of a head keeps the bytes so far and the parser.
      if (!head_->started() && stream_->buffered().empty()) {
        head_.reset();
        stream_->releaseBuffer();
      } else {
        stream_->compactBuffer();
        head_->compact();
      }
      holdHeadMemory(stream_->bufferBytes());
      return headHolding_.evicted.load() ? Next::Closed : Next::WaitForInput;
    case HeadOutcome::Closed:
      return Next::Closed;
    default:
      holdHeadMemory(0);
      return Next::Serve;
  }
}

Answered Connection::answerInline() {
  if (head_->outcome != HeadOutcome::Ok || head_->parser.unsupportedCoding || !config_.runsInline)
    return Answered::No;
  std::unique_ptr<HeadReader> head = std::move(head_);
  bool keep = false;
  ExchangePtr x = checkRequest(*stream_, head->parser, peer_, keep);
  if (!x) {
    closing_ = !keep;
    return Answered::Yes;
  }
  // A body is read with waiting: such a request goes to the pool, some
  // small bodies read here first.
  bool answeredOnLoop = config_.runsInline(x->request);
  if (x->bodyLength != 0 || !answeredOnLoop) {
    bodyParked_ = parksBody(*x, stream_->buffered(), answeredOnLoop);
    exchange_ = std::move(x);
    return Answered::Yes;
  }
  switch (runRequest(*stream_, *x, peer_, handler_, true, streamSource_)) {
    case RunOutcome::KeepOpen:
    case RunOutcome::Stream:
      break;
    case RunOutcome::Close:
      closing_ = true;
      break;
    case RunOutcome::ContinuesOnPool:
      exchange_ = std::move(x);
      break;
  }
  return Answered::Yes;
}

Connection::Next Connection::serve() {
  // Output the socket can't take at once is handed back to the loop with
  // the connection, within bounds, so this thread never waits for a client
  // that doesn't read; what the loop queued goes first.
  stream_->setQueueing(false);
  stream_->setHandOff(true);
  // A handler in the middle of its work goes on before anything else of its connection.
  if (handlerFiber_) return resumeHandler();
  if (stream_->needsProducer()) return produceAnswer();
  bool keep = false;
  if (closing_) {
    keep = false;
  } else if (exchange_) {
    if (bodyMayWait(*exchange_)) return startHandler();
    keep = runRequest(*stream_, *exchange_, peer_, handler_, false, streamSource_) == RunOutcome::KeepOpen;
    exchange_.reset();
  } else {
    keep = serveHead();
  }
  return serveFollowing(keep);
}

Connection::Next Connection::serveFollowing(bool keep) {
  for (;;) {
    if (exchange_) return startHandler();
    // A stream is held by the loop, never by a pool thread.
    if (streamSource_) return Next::WaitForInput;
    if (!keep || stream_->hasQueued()) break;
    // A client's next request usually follows its answer at once: serving
    // it on this thread spares two hand-offs between loop and pool.
    if (stream_->buffered().empty() && !stream_->transport().wait(false, kStayOnPoolMillis))
      return Next::WaitForInput;
    Next next = readHead(true);
    if (next != Next::Serve) return next;
    keep = serveHead();
  }
  // The loop sends the rest of the answer, and closes when it is to.
  closing_ = !keep;
  return Next::WaitForOutput;
}

bool Connection::bodyMayWait(const Exchange& x) const {
  if (!parksHandlers_ || x.bodyLength == 0) return false;
  return x.bodyLength < 0 || stream_->buffered().size() < size_t(x.bodyLength);
}

// A handler on a stack of its own may go on on another pool thread after a
// wait. What runs there (the form reader, the upload's file, the record
// decoder) keeps nothing of the thread across a body read: no lock (every
// handler reads its body before it takes one), no store connection, no
// thread-local state, and errno only within calls that don't read.
Connection::Next Connection::startHandler() {
  try {
    handlerFiber_ = std::make_unique<Fiber>(kHandlerStackBytes, [this] {
      handlerKeeps_ = runRequest(*stream_, *exchange_, peer_, handler_, false, streamSource_) == RunOutcome::KeepOpen;
    });
  } catch (const std::bad_alloc&) {
    // No room for a stack: the handler runs here, waiting as it reads.
    bool keep = runRequest(*stream_, *exchange_, peer_, handler_, false, streamSource_) == RunOutcome::KeepOpen;
    exchange_.reset();
    return serveFollowing(keep);
  }
  stream_->setInputWait([this] { return parkUntilInput(); });
  return resumeHandler();
}

Connection::Next Connection::resumeHandler() {
  if (!handlerFiber_->resume()) return Next::WaitForInput;  // parked: the loop watches for input
  handlerFiber_.reset();
  stream_->setInputWait(nullptr);
  exchange_.reset();
  return serveFollowing(handlerKeeps_);
}

bool Connection::parkUntilInput() {
  handlerParked_ = true;
  handlerFiber_->suspend();
  handlerParked_ = false;
  return !std::exchange(stopWaiting_, false);
}

Connection::Next Connection::produceAnswer() {
  Next next = producePieces();
  endProducerTurn();
  return next;
}

void Connection::endProducerTurn() {
  if (!std::exchange(producing_, false)) return;
  SocketStream::endProducerTurn();
  EventLoop::wakeThoseWaitingForRoom();
}

Connection::Next Connection::producePieces() {
  // The client has taken what came before: the next piece, and as many
  // more as the socket takes at once.
  for (;;) {
    if (!stream_->produceFront()) return Next::Closed;  // the answer can't be completed
    SocketStream::Flush f = stream_->flushQueuedNow();
    if (f == SocketStream::Flush::Failed) return Next::Closed;
    if (f != SocketStream::Flush::NeedsProducer) return Next::WaitForOutput;
  }
}

bool Connection::serveHead() {
  std::unique_ptr<HeadReader> head = std::move(head_);
  switch (head->outcome) {
    case HeadOutcome::Ok:
      if (head->parser.unsupportedCoding) break;
      return serveRequest(head->parser);
    case HeadOutcome::TooLarge:
      rejectRequest(*stream_, 431);
      return false;
    case HeadOutcome::UnsupportedCoding:
      break;
    default:
      rejectRequest(*stream_, 400);
      return false;
  }
  rejectRequest(*stream_, 501, "Unsupported transfer encoding");
  return false;
}

bool Connection::serveRequest(HeadParser& parser) {
  bool keep = false;
  ExchangePtr x = checkRequest(*stream_, parser, peer_, keep);
  if (!x) return keep;
  if (bodyMayWait(*x)) {
    exchange_ = std::move(x);
    return true;
  }
  return runRequest(*stream_, *x, peer_, handler_, false, streamSource_) == RunOutcome::KeepOpen;
}

void Connection::serveToEnd() {
  for (;;) {
    if (!head_) head_ = std::make_unique<HeadReader>(config_.maxHeaderBytes);
    if (head_->advance(*stream_, true, true) == HeadOutcome::Closed) return;
    if (serve() == Next::Closed || streamSource_) return;
    // What serve left for a loop is done here, waiting as needed.
    stream_->setHandOff(false);
    if (stream_->flushQueued() != SocketStream::Flush::Done) return;
    if (closing_) {
      stream_->lingeringClose();
      return;
    }
  }
}

void serveConnection(int fd, std::string peer, const ServerConfig& config, const Handler& handler) {
  serveConnection(socketTransport(fd), std::move(peer), config, handler);
}

void serveConnection(std::unique_ptr<Transport> transport, std::string peer, const ServerConfig& config,
                     const Handler& handler) {
  Connection(std::move(transport), std::move(peer), config, handler).serveToEnd();
}

}  // namespace http
