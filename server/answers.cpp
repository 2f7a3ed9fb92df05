/*
 * Gives API handlers their common answers. Success answers are encoded in memory and go out
 * through writeJson, headers first. The look-up helpers answer a failure themselves, so a caller
 * that gets false must write nothing more.
 */
#include "server/answers.h"

#include <string>

#include "http/error_answer.h"

namespace server {

void allowAnyOrigin(http::ResponseWriter& w) { w.header().set("Access-Control-Allow-Origin", "*"); }

void writePreflight(http::ResponseWriter& w, std::string_view methods) {
  w.header().set("Access-Control-Allow-Methods", methods);
  w.writeHeader(200);
}

void writeJson(http::ResponseWriter& w, const json::Writer& encoded) {
  w.header().set("Content-Type", "application/json");
  // A failed writer's text is empty, so without this branch the body would be a lone line feed.
  if (encoded.failed()) {
    w.writeHeader(200);
    return;
  }
  std::string body;
  body.reserve(encoded.text().size() + 1);
  body += encoded.text();
  body += '\n';
  w.write(body);
}

void writeSuccess(http::ResponseWriter& w) {
  json::Writer out;
  json::writeSortedObject(out, {{"status", std::string("success")}});
  writeJson(w, out);
}

void writeSuccess(http::ResponseWriter& w, std::string_view key, std::string_view value) {
  json::Writer out;
  // Sorted by key: "id" with "7" gives {"id":"7","status":"success"}. A key of "status" would
  // replace "success", since the later duplicate wins.
  json::writeSortedObject(out, {{"status", std::string("success")}, {std::string(key), std::string(value)}});
  writeJson(w, out);
}

bool readSimulationRow(http::ResponseWriter& w, sql::Database& store, const char* statement,
                       const std::string& idStr, std::vector<sql::Dest> dests) {
  return answerUnlessFound(w, store.queryRow(statement, {idStr}, std::move(dests)));
}

bool answerUnlessFound(http::ResponseWriter& w, const sql::Outcome& found) {
  // Tested before ok(), so a missing row gets 404 whatever ok() says of it.
  if (found.noRow()) {
    http::writeError(w, "Simulation not found", 404);
    return false;
  }
  if (!found.ok()) {
    http::writeError(w, found.error, 500);
    return false;
  }
  return true;
}

}  // namespace server
