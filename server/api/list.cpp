// The catalogue: every simulation, without resources.
#include "http/error_answer.h"
#include "server/api/answer_spool.h"
#include "server/api/answers.h"
#include "server/api/simulation_routes.h"
#include "server/catalogue/simulation.h"
#include "sys/log.h"

namespace server::api {
namespace {

// The list is encoded in pieces of this size, and kept in memory up to the
// second size; a larger one goes to a temporary file. Either way it is
// complete, and the store's read over, before the first byte is sent, so a
// client that reads slowly (or never) holds no read open against writers.
constexpr size_t kListPieceBytes = 64 * 1024;
constexpr size_t kListMemoryBytes = 1024 * 1024;
// On an event loop, a list that grows past this is left to a pool thread.
constexpr size_t kInlineListBytes = kListMemoryBytes;

}  // namespace

void getSimulations(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  allowAnyOrigin(w);
  if (r.method == "OPTIONS") {
    writePreflight(w, "GET");
    return;
  }
  // Every other method gets the list. On an event loop the reads never wait:
  // a lock held elsewhere, or a list too large to encode there, moves the
  // request to a pool thread before anything is written.
  bool onLoop = w.onLoop();
  sql::Database& store = onLoop ? cat.loopStore : cat.store;
  base::Result<sql::Rows> rows =
      store.query("SELECT id, name, config, created_at, search_time, total_time FROM simulations", {});
  if (!rows.ok()) {
    if (sql::isLocked(rows.failure()) && w.moveToPool()) return;
    http::writeError(w, rows.error(), 500);
    return;
  }
  AnswerSpool spool(kListMemoryBytes);
  size_t encodedBytes = 0;
  bool tooLargeForLoop = false;
  json::Writer out(
      [&](std::string_view piece) {
        encodedBytes += piece.size();
        if (onLoop && encodedBytes > kInlineListBytes) return !(tooLargeForLoop = true);
        return spool.append(piece).ok();
      },
      kListPieceBytes);
  out.beginArray();
  while (!tooLargeForLoop && rows->next()) {
    catalogue::Simulation s;
    base::Status read = rows->scan(catalogue::rowDestinations(s));
    if (!read.ok()) {
      sys::logError("Row scan error:", read.error());
      continue;
    }
    catalogue::writeSimulation(out, s);
  }
  bool locked = !rows->status().ok() && sql::isLocked(rows->status().failure());
  rows->close();
  if ((tooLargeForLoop || locked) && w.moveToPool()) return;
  out.endArray();
  out.flush();
  bool encoded = !out.failed() && spool.append("\n").ok();
  if (!spool.status().ok()) {
    http::writeError(w, spool.status().error(), 500);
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

}  // namespace server::api
