// The catalogue: every simulation, without resources.
#include <limits>
#include <memory>
#include <optional>
#include <string>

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
// short read of the store, kept in memory until about this size (or one
// row, when that is larger), and sent before the next is read.
constexpr size_t kListSliceBytes = kListPieceBytes;

constexpr char kSelectAll[] = "SELECT id, name, config, created_at, search_time, total_time FROM simulations";
constexpr char kSelectFrom[] =
    "SELECT id, name, config, created_at, search_time, total_time FROM simulations WHERE id > ? ORDER BY id";

// Encodes the row the cursor is on and returns its id; nothing when the
// row can't be read (logged, and left out of the list).
std::optional<int64_t> writeRow(sql::Rows& rows, json::Writer& out) {
  catalogue::Simulation s;
  base::Status read = rows.scan(catalogue::rowDestinations(s));
  if (!read.ok()) {
    sys::logError("Row scan error:", read.error());
    return std::nullopt;
  }
  catalogue::writeSimulation(out, s);
  return s.ID;
}

// The list as a stream of slices, for when the spool can't hold it. Each
// slice is one short read of the store, ended before its bytes go out, and
// the next is read only once the client has taken the last: a client that
// stops reading holds no thread and about one slice of memory. Rows come in
// the order of their ids, as the whole list's single read gives them, so
// the bytes are the same while the catalogue stays as it is; a run
// created, renamed or deleted while the list is sent shows as it was when
// its slice was read.
class ListSlices {
 public:
  explicit ListSlices(sql::Database& store)
      : store_(store), out_([this](std::string_view piece) { return append(piece); }, kListPieceBytes) {
    out_.beginArray();
  }

  // The next slice into `into`: Last with the end of the list, Failed
  // (logged) when the store or the encoder failed, with `error` set.
  http::Produced next(std::string& into) {
    bool done = true;
    base::Status read = encodeSlice(done);
    if (done) out_.endArray();
    out_.flush();
    if (!read.ok() || out_.failed()) {
      error_ = read.ok() ? "a value could not be encoded" : read.error();
      encodeFailed_ = read.ok();
      return http::Produced::Failed;
    }
    if (done) encoded_ += '\n';
    into.swap(encoded_);
    encoded_.clear();
    return done ? http::Produced::Last : http::Produced::More;
  }
  const std::string& error() const { return error_; }
  bool encodeFailed() const { return encodeFailed_; }

 private:
  bool append(std::string_view piece) {
    encoded_ += piece;
    return true;
  }
  // Encodes the rows after the last one encoded until the slice passes
  // kListSliceBytes; `done` tells whether the rows ran out.
  base::Status encodeSlice(bool& done) {
    base::Result<sql::Rows> rows = store_.query(kSelectFrom, {after_});
    if (!rows.ok()) return rows.failure();
    while (rows->next()) {
      std::optional<int64_t> id = writeRow(*rows, out_);
      if (!id) continue;
      after_ = *id;
      if (encoded_.size() >= kListSliceBytes) {
        done = false;
        break;
      }
    }
    base::Status status = rows->status();
    rows->close();
    return status;
  }

  sql::Database& store_;
  std::string encoded_;
  json::Writer out_;
  int64_t after_ = std::numeric_limits<int64_t>::min();
  std::string error_;
  bool encodeFailed_ = false;
};

void sendListInSlices(sql::Database& store, http::ResponseWriter& w) {
  auto slices = std::make_shared<ListSlices>(store);
  // The first slice before any byte goes out, so that a failure can still
  // be answered as the whole list's would be.
  std::string first;
  http::Produced made = slices->next(first);
  if (made == http::Produced::Failed && !slices->encodeFailed()) {
    http::writeError(w, slices->error(), 500);
    return;
  }
  w.header().set("Content-Type", "application/json");
  if (made == http::Produced::Failed) {
    // As in the whole list: a value the encoder can't write leaves the body empty.
    w.writeHeader(200);
    return;
  }
  if (made == http::Produced::Last) {
    (void)w.write(first);
    return;
  }
  // The rest waits for the client in the answer's queue, not in this
  // thread, and so does the first slice: read again when its turn comes
  // rather than held meanwhile.
  std::string().swap(first);
  slices = std::make_shared<ListSlices>(store);
  w.writeDeferred([slices](std::string& into) {
    http::Produced next = slices->next(into);
    // Part of the list is out: only a cut-short answer can tell the rest failed.
    if (next == http::Produced::Failed) sys::logError("List error:", slices->error());
    return next;
  });
}

// Reads the list and answers it. On an event loop the reads go to the
// loop-side store, which never waits: a lock held elsewhere, or a list too
// large to encode there, gives Answered::No, with nothing written.
// Anywhere else the answer is always given.
http::Answered answerList(const Catalogue& cat, http::ResponseWriter& w) {
  bool onLoop = w.onLoop();
  // A list on the pool is nearly always one too large for the loop: with
  // the spool's total used up (by clients that don't read), it goes by
  // slices at once, not after a megabyte encoded only to find no room.
  if (!onLoop && !AnswerSpool::roomInTotal()) {
    sendListInSlices(cat.store, w);
    return http::Answered::Yes;
  }
  sql::Database& store = onLoop ? cat.loopStore : cat.store;
  base::Result<sql::Rows> rows = store.query(kSelectAll, {});
  if (!rows.ok()) {
    if (onLoop && sql::isLocked(rows.failure())) return http::Answered::No;
    writeFailure(w, storeFailure(rows.failure()));
    return http::Answered::Yes;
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
  // A spool that failed fails the writer: the rest need not be read.
  while (!tooLargeForLoop && !out.failed() && rows->next()) writeRow(*rows, out);
  bool locked = !rows->status().ok() && sql::isLocked(rows->status().failure());
  rows->close();
  if (onLoop && (tooLargeForLoop || locked)) return http::Answered::No;
  out.endArray();
  out.flush();
  bool encoded = !out.failed() && spool.append("\n").ok();
  if (!spool.status().ok()) {
    // Over the spool's budget, or $TMPDIR is full or can't be written.
    if (onLoop) return http::Answered::No;
    sendListInSlices(cat.store, w);
    return http::Answered::Yes;
  }
  w.header().set("Content-Type", "application/json");
  if (!encoded) {
    // A value the encoder can't write leaves the body empty, as in every
    // JSON answer.
    w.writeHeader(200);
    return http::Answered::Yes;
  }
  spool.sendTo(w);
  return http::Answered::Yes;
}

}  // namespace

void getSimulations(const Catalogue& cat, http::ResponseWriter& w, http::Request& r) {
  allowAnyOrigin(w);
  if (r.method == "OPTIONS") {
    writePreflight(w, "GET");
    return;
  }
  // Every other method gets the list.
  if (answerList(cat, w) == http::Answered::Yes) return;
  // The rows read so far came through the loop's own connection: the pool
  // reads the list again, on the store that waits.
  w.continueOnPool(r, [&cat](http::ResponseWriter& pool, http::Request&) { answerList(cat, pool); });
}

}  // namespace server::api
