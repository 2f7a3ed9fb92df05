/*
 * Builds the API's common answers and turns store look-ups into statuses. Success answers are
 * encoded in memory and sent by writeJson. The look-up helpers send nothing: they return a Status
 * whose failure code is an HTTP status, ready for writeFailure.
 */
#include "server/api/answers.h"

#include <string>

#include "http/error_answer.h"

namespace server::api {

void allowAnyOrigin(http::ResponseWriter& w) { w.header().set("Access-Control-Allow-Origin", "*"); }

void writePreflight(http::ResponseWriter& w, std::string_view methods) {
  w.header().set("Access-Control-Allow-Methods", methods);
  w.writeHeader(200);
}

void writeJson(http::ResponseWriter& w, const json::Writer& encoded) {
  w.header().set("Content-Type", "application/json");
  if (encoded.failed()) {
    w.writeHeader(200);
    return;
  }
  std::string body;
  body.reserve(encoded.text().size() + 1);
  body += encoded.text();
  body += '\n';
  (void)w.write(body);  // the whole answer: a client gone by now is the connection's to notice
}

void writeSuccess(http::ResponseWriter& w) {
  json::Writer out;
  json::writeSortedObject(out, {{"status", std::string("success")}});
  writeJson(w, out);
}

void writeSuccess(http::ResponseWriter& w, std::string_view key, std::string_view value) {
  json::Writer out;
  json::writeSortedObject(out, {{"status", std::string("success")}, {std::string(key), std::string(value)}});
  writeJson(w, out);
}

void writeFailure(http::ResponseWriter& w, const base::Failure& failure) {
  // The code goes out as the HTTP status unchanged, so a failure carrying an errno, such as
  // AnswerSpool's ENOSPC, must be given an HTTP code first.
  http::writeError(w, failure.text, failure.code);
}

base::Status simulationFound(const base::Result<sql::Found>& found) {
  // Must come before the dereference below, which needs a result that holds a value. The store's
  // text is kept, but its code gives way to 500.
  if (!found.ok()) return base::fail(found.error(), 500);
  if (*found == sql::Found::NoRow) return base::fail("Simulation not found", 404);
  return {};
}

base::Status readSimulationRow(sql::Database& store, const char* statement, const std::string& idStr,
                               std::vector<sql::Dest> dests) {
  return simulationFound(store.queryRow(statement, {idStr}, std::move(dests)));
}

}  // namespace server::api
