#include "http/connection.h"

#include <execinfo.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <limits>
#include <new>

#include "http/header_text.h"
#include "http/request_body.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "http/socket_stream.h"
#include "http/url.h"
#include "sys/log.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// What is left of an unread request body that we read and drop to keep the
// connection; beyond it the connection is closed instead.
constexpr int64_t kDiscardLimit = 256 * 1024;
constexpr size_t kMaxTrace = 65536;

// Beast reads the request line and header; the body is ours.
class HeadParser : public bhttp::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  Headers headers;
  int hostFields = 0;
  bool unsupportedCoding = false;

 protected:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    // Only the chunked coding is understood.
    if (equalsIgnoringCase(n, "Transfer-Encoding") && !equalsIgnoringCase(trimSpace(v), "chunked")) unsupportedCoding = true;
    if (equalsIgnoringCase(n, "Host")) ++hostFields;
    headers.add(n, v);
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

enum class HeadOutcome { Ok, Closed, Malformed, TooLarge, UnsupportedCoding };

// A complete header that the syntax allows but that we refuse before any
// handler or body reader sees it.
bool headIsMalformed(const HeadParser& parser) {
  // Every HTTP/1.1 request names one host, and no request names two
  // (RFC 9112 section 3.2).
  if (parser.hostFields > 1 || (parser.version >= 11 && parser.hostFields == 0)) return true;
  // Bodies are counted in signed 64 bits: a larger length must not turn
  // into the "unknown length" of a chunked body.
  auto length = parser.content_length();
  return !parser.chunked() && length && *length > uint64_t(std::numeric_limits<int64_t>::max());
}

// Whether the input holds the blank line that ends a header.
bool holdsHeaderEnd(std::string_view in) { return in.find("\r\n\r\n") != std::string_view::npos; }

HeadOutcome readHead(SocketStream& stream, HeadParser& parser, size_t limit) {
  parser.eager(false);
  parser.header_limit(uint32_t(limit));
  // Body sizes are the handlers' business; the parser only frames the header.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  bool gotAny = false;
  for (;;) {
    std::string_view in = stream.buffered();
    // Empty lines before a request line are ignored (RFC 9112 section 2.2).
    size_t skip = 0;
    while (!gotAny && skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
    stream.consume(skip);
    in.remove_prefix(skip);
    if (!in.empty()) {
      gotAny = true;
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
    if (stream.buffered().size() > limit) return HeadOutcome::TooLarge;
    ssize_t n = stream.fill(limit + 4096);
    if (n < 0 && stream.buffered().size() >= limit) return HeadOutcome::TooLarge;
    if (n <= 0) return gotAny ? HeadOutcome::Malformed : HeadOutcome::Closed;
  }
}

// Answers that the server gives itself, before any handler, and then closes.
void rejectRequest(SocketStream& stream, int status, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + ' ';
  reply += status == 400 ? "Bad Request" : status == 431 ? "Request Header Fields Too Large"
         : status == 417 ? "Expectation Failed" : status == 505 ? "HTTP Version Not Supported"
         : "Not Implemented";
  reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\n\r\n";
  reply += body;
  stream.send(reply);
}

std::string currentTrace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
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

bool wantsKeepAlive(const Request& r) {
  auto connection = r.headers.get("Connection");
  if (r.version >= 11) return !(connection && hasToken(*connection, "close"));
  return connection && hasToken(*connection, "keep-alive");
}

bool buildRequest(HeadParser& parser, const std::string& peer, Request& r) {
  r.method = std::move(parser.method);
  r.target = std::move(parser.target);
  r.version = parser.version;
  r.headers = std::move(parser.headers);
  r.remoteAddr = peer;
  if (r.method == "CONNECT" && (r.target.empty() || r.target[0] != '/')) return true;  // authority form
  auto target = parseTarget(r.target);
  if (!target) return false;
  r.path = std::move(target->path);
  r.rawPath = std::move(target->rawPath);
  r.rawQuery = std::move(target->rawQuery);
  return true;
}

void warnAboutSemicolons(const Request& r) {
  if (r.rawQuery.find(';') == std::string::npos) return;
  sys::logLine(
      "http: URL query contains semicolon, which is no longer a supported separator; "
      "parts of the query may be stripped when parsed");
}

// Runs one request; false when the connection must close afterwards.
bool serveRequest(SocketStream& stream, HeadParser& parser, const std::string& peer, const Handler& handler) {
  Request request;
  if (!buildRequest(parser, peer, request)) {
    rejectRequest(stream, 400, "400 Bad Request");
    return false;
  }
  if (request.version / 10 != 1) {
    rejectRequest(stream, 505, "505 HTTP Version Not Supported");
    return false;
  }
  // "OPTIONS *" is the server's own business.
  if (request.target == "*" && request.method == "OPTIONS") {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    return stream.send(reply) && wantsKeepAlive(request);
  }
  bool expectContinue = false;
  if (auto expect = request.headers.get("Expect")) {
    // An HTTP/1.0 client can't know the interim answer: its "100-continue"
    // is ignored (RFC 9110 section 10.1.1) and the body read as it comes.
    if (equalsIgnoringCase(trimSpace(*expect), "100-continue")) {
      expectContinue = request.version >= 11;
    } else if (!expect->empty()) {
      rejectRequest(stream, 417, "");
      return false;
    }
  }
  ConnectionResponseWriter writer(stream, request, wantsKeepAlive(request));
  int64_t length = parser.chunked() ? -1 : int64_t(parser.content_length().value_or(0));
  RequestBody body(stream, length, [&] {
    if (expectContinue && !writer.headersSent()) stream.send("HTTP/1.1 100 Continue\r\n\r\n");
  });
  request.body = &body;

  try {
    handler(writer, request);
  } catch (const std::bad_alloc&) {
    logPanic(peer, "out of memory");
    return false;
  } catch (const std::exception& e) {
    logPanic(peer, e.what());
    return false;
  } catch (...) {
    logPanic(peer, "unknown exception");
    return false;
  }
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
  if (!writer.keepAlive()) return false;
  // The answer goes out before the unread body is drained: the client may
  // wait for it before sending the rest. A body that then turns out longer
  // than we drop (chunked, of unknown length) ends the connection.
  return !drainBody || body.discardRest(kDiscardLimit);
}

}  // namespace

void serveConnection(int fd, std::string peer, const ServerConfig& config, const Handler& handler) {
  SocketStream stream(fd);
  bool lingering = false;
  for (;;) {
    HeadParser parser;
    HeadOutcome outcome = readHead(stream, parser, config.maxHeaderBytes);
    if (outcome == HeadOutcome::Closed) break;
    if (outcome != HeadOutcome::Ok) {
      if (outcome == HeadOutcome::TooLarge) rejectRequest(stream, 431, "431 Request Header Fields Too Large");
      else if (outcome == HeadOutcome::UnsupportedCoding) rejectRequest(stream, 501, "Unsupported transfer encoding");
      else rejectRequest(stream, 400, "400 Bad Request");
      lingering = true;
      break;
    }
    if (parser.unsupportedCoding) {
      rejectRequest(stream, 501, "Unsupported transfer encoding");
      lingering = true;
      break;
    }
    if (!serveRequest(stream, parser, peer, handler)) {
      lingering = true;
      break;
    }
  }
  if (lingering) stream.lingeringClose();
}

}  // namespace http
