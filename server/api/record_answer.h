// What the run-record routes share: their JSON answers (gzip-encoded when
// the client accepts it), query parameters, the id of the run a path names
// and a batch body's bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/api/refusal.h"
#include "http/message.h"
#include "json/writer.h"
#include "server/catalogue/catalogue.h"
#include "server/catalogue/simulation_lock.h"

namespace server::api {

// The bound of a record body: the creation's.
inline constexpr int64_t kMaxRecordBody = int64_t(64) << 20;

// Whether the Accept-Encoding field names gzip with a non-zero quality
// (RFC 9110 section 12.5.3).
bool acceptsGzip(const http::Request& r);

// "application/json", the text and a line feed; gzip-encoded with
// "Content-Encoding: gzip" when the request accepts it. Every answer says
// "Vary: Accept-Encoding", so a cache keeps the two apart.
void writeRecordJson(http::ResponseWriter& w, const http::Request& r, const json::Writer& encoded);
void writeRecordJson(http::ResponseWriter& w, const http::Request& r, std::string text);

// The percent-decoded value of the first `name=` parameter of a query.
// Nothing when absent; a malformed escape gives an empty value.
std::optional<std::string> queryParam(std::string_view rawQuery, std::string_view name);

// A query parameter as a whole decimal integer within [min, max]; nothing
// when absent. Fails with 400 "NAME: ...".
ApiResult<std::optional<int64_t>> integerParam(std::string_view rawQuery, std::string_view name, int64_t min,
                                                  int64_t max);

// The id texts of "ids=1,2,3", each as the item routes would read it: a
// 400 "ids: ..." when missing, with an empty id, or naming more than
// maxRuns.
ApiResult<std::vector<std::string>> idListParam(std::string_view rawQuery, size_t maxRuns);

// The id of the run an id text names, as the item routes read it; 404
// "Simulation not found" or 500.
ApiResult<int64_t> findRunId(const catalogue::Catalogue& cat, const std::string& idStr);

// Takes the locks of the run an id text names for a record write, which
// holds them through its transaction (so a delete either removes what it
// wrote or finds it refused). False once the refusal (404, 500) is written.
bool lockRecordRun(const catalogue::Catalogue& cat, const std::string& idStr, catalogue::LockedSimulation& sim,
                   http::ResponseWriter& w);

// Fails with 400 "Request body over 64 MiB" when the declared length is
// beyond kMaxRecordBody (a chunked body is bounded while it is read).
ApiStatus refuseOversizedBody(const http::Request& r);

// The 500 answers of the record routes.
inline constexpr const char* kReadFailed = "Failed to read records";
inline constexpr const char* kWriteFailed = "Failed to update database";

// A failure of the records' store: a run gone before the write took its
// turn is 404 "Simulation not found"; anything else is logged after
// `logWhat` and answered as 500 `answer500`, without the store's text.
void writeRecordFailure(http::ResponseWriter& w, const base::Failure& failure, const char* logWhat,
                        const char* answer500);
// A refusal of the API's own steps: answered as it is, but a 500 is logged
// and answered as above.
void writeRecordFailure(http::ResponseWriter& w, const Refusal& refusal, const char* logWhat, const char* answer500);

// Gzip of `text` (libdeflate, one call).
std::string gzipText(std::string_view text);

}  // namespace server::api
