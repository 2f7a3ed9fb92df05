// The catalogue: every simulation, without resources.
#include "http/error_answer.h"
#include "server/answer_spool.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/db.h"
#include "server/simulation.h"
#include "sys/log.h"

namespace server {
namespace {

// The list is encoded in pieces of this size, and kept in memory up to the
// second size; a larger one goes to a temporary file. Either way it is
// complete, and the store's read over, before the first byte is sent, so a
// client that reads slowly (or never) holds no read open against writers.
constexpr size_t kListPieceBytes = 64 * 1024;
constexpr size_t kListMemoryBytes = 1024 * 1024;

}  // namespace

void getSimulations(http::ResponseWriter& w, http::Request& r) {
  allowAnyOrigin(w);
  if (r.method == "OPTIONS") {
    writePreflight(w, "GET");
    return;
  }
  // Every other method gets the list.
  std::string error;
  sql::Rows rows = db->query("SELECT id, name, config, created_at, search_time, total_time FROM simulations", {}, &error);
  if (!error.empty()) {
    http::writeError(w, error, 500);
    return;
  }
  AnswerSpool spool(kListMemoryBytes);
  json::Writer out([&spool](std::string_view piece) { return spool.append(piece); }, kListPieceBytes);
  out.beginArray();
  while (rows.next()) {
    Simulation s;
    sql::Outcome read = rows.scan(rowDestinations(s));
    if (!read.ok()) {
      sys::logError("Row scan error:", read.error);
      continue;
    }
    writeSimulation(out, s);
  }
  rows.close();
  out.endArray();
  out.flush();
  bool encoded = !out.failed() && spool.append("\n");
  if (!spool.error().empty()) {
    http::writeError(w, spool.error(), 500);
    return;
  }
  w.header().set("Content-Type", "application/json");
  if (!encoded) {
    // A value the encoder can't write leaves the body empty, as in every
    // JSON answer.
    w.writeHeader(200);
    return;
  }
  spool.sendTo(w);
}

}  // namespace server
