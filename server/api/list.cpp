// The catalogue: every simulation, without resources.
#include <limits>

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
// A list the spool can't take is sent in slices: each read in its own
// short read of the store, kept in memory until about this size, and sent
// before the next is read.
constexpr size_t kListSliceBytes = 1024 * 1024;

constexpr char kSelectAll[] = "SELECT id, name, config, created_at, search_time, total_time FROM simulations";
constexpr char kSelectFrom[] =
    "SELECT id, name, config, created_at, search_time, total_time FROM simulations WHERE id > ? ORDER BY id";

// Encodes the rows after id `after` into `out` until the encoded slice
// passes kListSliceBytes; `after` becomes the last id encoded and `done`
// tells whether the rows ran out. The read is over when this returns.
base::Status encodeSlice(sql::Database& store, json::Writer& out, const std::string& encoded, int64_t& after,
                         bool& done) {
  base::Result<sql::Rows> rows = store.query(kSelectFrom, {after});
  if (!rows.ok()) return rows.failure();
  done = true;
  while (rows->next()) {
    catalogue::Simulation s;
    base::Status read = rows->scan(catalogue::rowDestinations(s));
    if (!read.ok()) {
      sys::logError("Row scan error:", read.error());
      continue;
    }
    catalogue::writeSimulation(out, s);
    after = s.ID;
    if (encoded.size() >= kListSliceBytes) {
      done = false;
      break;
    }
  }
  base::Status status = rows->status();
  rows->close();
  return status;
}

// The list as a stream of slices, for when the spool can't hold it. Rows
// come in the order of their ids, as the whole list's single read gives
// them, so the bytes are the same while the catalogue stays as it is; a
// run created, renamed or deleted while the list is sent shows as it was
// when its slice was read. Memory stays at about one slice, and no read is
// open while a slice goes out.
void sendListInSlices(sql::Database& store, http::ResponseWriter& w) {
  std::string encoded;
  json::Writer out(
      [&](std::string_view piece) {
        encoded += piece;
        return true;
      },
      kListPieceBytes);
  out.beginArray();
  int64_t after = std::numeric_limits<int64_t>::min();
  bool sentAny = false;
  for (bool done = false; !done;) {
    base::Status read = encodeSlice(store, out, encoded, after, done);
    if (!read.ok() && !sentAny) {
      http::writeError(w, read.error(), 500);
      return;
    }
    if (done) out.endArray();
    out.flush();
    if (!read.ok() || (out.failed() && sentAny)) {
      // Part of the list is out: only a cut-short answer can tell the rest failed.
      sys::logError("List error:", read.ok() ? "a value could not be encoded" : read.error());
      w.closeAfter();
      return;
    }
    if (!sentAny) w.header().set("Content-Type", "application/json");
    if (out.failed()) {
      // As in the whole list: a value the encoder can't write leaves the body empty.
      w.writeHeader(200);
      return;
    }
    if (done) encoded += '\n';
    if (!w.write(encoded)) return;  // the client has gone
    sentAny = true;
    encoded.clear();
  }
}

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
      store.query(kSelectAll, {});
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
    // Over the spool's budget, or $TMPDIR is full or can't be written.
    if (onLoop && w.moveToPool()) return;
    sendListInSlices(cat.store, w);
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
