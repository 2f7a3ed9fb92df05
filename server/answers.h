// The three shapes of every API answer, and the cross-origin header.
#pragma once

#include <string_view>

#include <string>
#include <vector>

#include "http/message.h"
#include "json/writer.h"
#include "sql/database.h"
#include "sql/values.h"

namespace server {

// Set first by each API handler, so every answer, errors included, carries it.
void allowAnyOrigin(http::ResponseWriter& w);

// 200 with the route's method list and an empty body.
void writePreflight(http::ResponseWriter& w, std::string_view methods);

// "application/json", the encoded text and one line feed in a single write.
// A writer that failed (a number that can't be written) gives an empty body.
void writeJson(http::ResponseWriter& w, const json::Writer& encoded);

// {"status":"success"} plus at most one more member.
void writeSuccess(http::ResponseWriter& w);
void writeSuccess(http::ResponseWriter& w, std::string_view key, std::string_view value);

// Reads the row of one simulation by its id text. False when there is none
// (404 "Simulation not found") or the query failed (500 with its text):
// the answer has then been given.
[[nodiscard]] bool readSimulationRow(http::ResponseWriter& w, sql::Database& store, const char* statement,
                                     const std::string& idStr, std::vector<sql::Dest> dests);

// The same answers for the outcome of a simulation look-up made otherwise
// (under the simulation's locks): true when the row was found.
[[nodiscard]] bool answerUnlessFound(http::ResponseWriter& w, const sql::Outcome& found);

}  // namespace server
