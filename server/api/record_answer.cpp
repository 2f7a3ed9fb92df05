/*
 * Turns a finished JSON text into the HTTP answer of a run-record route, and makes the checks such
 * routes share on the way there. writeRecordJson asks acceptsGzip and then gzipText, and sends the
 * plain text when gzip isn't accepted or compression gives nothing. The parameter readers build on
 * queryParam and hand a refusal back to the caller. lockRecordRun and writeRecordFailure write the
 * answer themselves, so a caller must return after a failure without writing again.
 */
#include "server/api/record_answer.h"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "http/error_answer.h"
#include "http/url.h"
#include "server/api/answers.h"
#include "server/catalogue/records_store.h"
#include "sys/log.h"
#include "text/ascii.h"

namespace server::api {
namespace {

// libdeflate's level 3: close to level 6's size on JSON at about twice
// the speed, and these answers are made for every request.
constexpr int kGzipLevel = 3;

// A large answer (27 MB: every run's records at 100,000 runs) is handed to
// the connection in pieces of this size, so what the socket can't take at
// once is queued a piece at a time, within the queue's bounds, rather than
// copied whole beside the text.
constexpr size_t kAnswerPieceBytes = 256 * 1024;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One Accept-Encoding element: "gzip", optionally with parameters, of
// which only a q value of zero ("q=0", "q=0.00") refuses it.
bool elementAcceptsGzip(std::string_view element) {
  size_t semi = element.find(';');
  if (!text::equalsIgnoringCase(text::trimBlanks(element.substr(0, semi)), "gzip")) return false;
  while (semi != std::string_view::npos) {
    element = element.substr(semi + 1);
    semi = element.find(';');
    std::string_view param = text::trimBlanks(element.substr(0, semi));
    // The first q parameter decides. In "gzip;q=0.5" the 5 is neither a zero nor a dot, so gzip is
    // accepted; "q=0.000" holds nothing else and refuses it, as does a bare "q=".
    if (param.size() >= 2 && text::toLowerAscii(param[0]) == 'q' && param[1] == '=')
      return param.substr(2).find_first_not_of("0.") != std::string_view::npos;
  }
  return true;
}

}  // namespace

// Goes through repeated Accept-Encoding fields and their comma-separated elements until one
// accepts gzip. The coding has to be named: "*" doesn't count.
bool acceptsGzip(const http::Request& r) {
  for (const http::Headers::Field& f : r.headers.fields()) {
    if (!text::equalsIgnoringCase(f.first, "Accept-Encoding")) continue;
    std::string_view v = f.second;
    for (size_t start = 0; start <= v.size();) {
      size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      if (elementAcceptsGzip(v.substr(start, comma - start))) return true;
      start = comma + 1;
    }
  }
  return false;
}

// Empty only on failure, which callers can rely on: even an empty text compresses to a gzip header
// and trailer.
std::string gzipText(std::string_view text) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kGzipLevel));
  if (!c) return {};
  std::string out(libdeflate_gzip_compress_bound(c.get(), text.size()), '\0');
  size_t n = libdeflate_gzip_compress(c.get(), text.data(), text.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

void writeRecordJson(http::ResponseWriter& w, const http::Request& r, std::string text) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Vary", "Accept-Encoding");
  // Added before compression, so both encodings carry the same text.
  text += '\n';
  if (acceptsGzip(r)) {
    std::string packed = gzipText(text);
    if (!packed.empty()) {
      w.header().set("Content-Encoding", "gzip");
      text = std::move(packed);
    }
  }
  // Set only now, as it must count the bytes sent, after any compression.
  w.header().set("Content-Length", std::to_string(text.size()));
  std::string_view rest = text;
  // A 600 KiB answer goes out as 256, 256 and 88 KiB. The view points into the text, which must
  // stay unchanged until the loop ends.
  while (!rest.empty()) {
    // A client gone by now is the connection's to notice.
    if (!w.write(rest.substr(0, kAnswerPieceBytes))) return;
    rest.remove_prefix(std::min(rest.size(), kAnswerPieceBytes));
  }
}

void writeRecordJson(http::ResponseWriter& w, const http::Request& r, const json::Writer& encoded) {
  // An encoder that failed has no complete text to send, so writeJson answers for it instead.
  if (encoded.failed()) {
    writeJson(w, encoded);
    return;
  }
  writeRecordJson(w, r, encoded.text());
}

// Unlike queryValue, this compares the name as it was sent, undecoded, and leaves "+" in the value
// as a plus. A name without "=" counts as present with an empty value.
std::optional<std::string> queryParam(std::string_view rawQuery, std::string_view name) {
  for (size_t start = 0; start <= rawQuery.size();) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, amp - start);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return http::percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1))
          .value_or(std::string());
    start = amp + 1;
  }
  return std::nullopt;
}

ApiResult<std::optional<int64_t>> integerParam(std::string_view rawQuery, std::string_view name, int64_t min,
                                                  int64_t max) {
  std::optional<std::string> text = queryParam(rawQuery, name);
  if (!text) return std::optional<int64_t>();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // from_chars stops at the first character that doesn't fit, so the end check is what refuses
  // "12x". An empty text, a leading plus and a number beyond 64 bits are refused as well.
  if (ec != std::errc() || end != text->data() + text->size() || text->empty() || v < min || v > max)
    return refuse(Refused::BadRequest, std::string(name) + ": not an integer from " + std::to_string(min) + " to " +
                          std::to_string(max));
  return std::optional<int64_t>(v);
}

ApiResult<std::vector<std::string>> idListParam(std::string_view rawQuery, size_t maxRuns) {
  std::optional<std::string> ids = queryParam(rawQuery, "ids");
  if (!ids || ids->empty()) return refuse(Refused::BadRequest, "ids: missing");
  std::vector<std::string> out;
  for (size_t start = 0; start <= ids->size();) {
    size_t comma = ids->find(',', start);
    if (comma == std::string::npos) comma = ids->size();
    // Also catches a trailing comma: for "1,2," the last round starts at the end of the text,
    // where the comma position equals the start. Repeated ids are kept and count towards the
    // bound.
    if (comma == start) return refuse(Refused::BadRequest, "ids: an empty id");
    if (out.size() == maxRuns)
      return refuse(Refused::BadRequest, "ids: more than " + std::to_string(maxRuns) + " runs");
    out.push_back(ids->substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Takes no lock, so the run may be deleted once this returns; writes go through lockRecordRun
// instead.
ApiResult<int64_t> findRunId(const catalogue::Catalogue& cat, const std::string& idStr) {
  int64_t id = 0;
  if (ApiStatus found = readSimulationRow(cat.store, "SELECT id FROM simulations WHERE id = ?", idStr, {&id});
      !found.ok())
    return found.failure();
  return id;
}

void writeRecordFailure(http::ResponseWriter& w, const base::Failure& failure, const char* logWhat,
                        const char* answer500) {
  // Tested before storeFailure translates the failure, while the store's own code is still at
  // hand.
  if (failure.code == catalogue::kRunGone) {
    writeFailure(w, refuse(Refused::NotFound, "Simulation not found"));
    return;
  }
  writeRecordFailure(w, storeFailure(failure), logWhat, answer500);
}

void writeRecordFailure(http::ResponseWriter& w, const Refusal& refusal, const char* logWhat, const char* answer500) {
  if (refusal.status != Refused::Internal) {
    writeFailure(w, refusal);
    return;
  }
  sys::logError(logWhat, refusal.text);
  http::writeError(w, answer500, 500);
}

bool lockRecordRun(const catalogue::Catalogue& cat, const std::string& idStr, catalogue::LockedSimulation& sim,
                   http::ResponseWriter& w) {
  // The caller's sim carries the locks, so it has to outlive the write they protect.
  ApiStatus found = simulationFound(catalogue::lockSimulationById(cat.store, cat.locks, idStr, sim));
  if (!found.ok()) writeRecordFailure(w, found.failure(), "Find simulation error:", kWriteFailed);
  return found.ok();
}

ApiStatus refuseOversizedBody(const http::Request& r) {
  if (r.body->declaredLength() > kMaxRecordBody) return refuse(Refused::BadRequest, "Request body over 64 MiB");
  return {};
}

}  // namespace server::api
