// The three shapes of every API answer, and the cross-origin header.
#pragma once

#include <string_view>

#include <string>
#include <vector>

#include "http/message.h"
#include "json/writer.h"
#include "sql/database.h"
#include "sql/values.h"

namespace server::api {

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

// A handler's failure is its error answer: the text, and the status as the
// code (400, 404, 409, 500).
void writeFailure(http::ResponseWriter& w, const base::Failure& failure);

// A look-up of one simulation's row as the handlers answer it: 404
// "Simulation not found" when there is none, 500 with the store's text when
// the query failed.
base::Status simulationFound(const base::Result<sql::Found>& found);

// Reads the row of one simulation by its id text; fails as simulationFound.
base::Status readSimulationRow(sql::Database& store, const char* statement, const std::string& idStr,
                               std::vector<sql::Dest> dests);

}  // namespace server::api
