// The catalogue: every simulation, without resources.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
// A list the spool can't take is sent in pieces made as the client takes
// them: rows read in one short read of the store until about this size
// (or the piece's room, when smaller), and a row too large for one piece
// in pieces of its own.
constexpr size_t kListSliceBytes = kListPieceBytes;
// Such a row's configuration is read from the store in parts of at most
// this (or the piece's room), each after the first in a short read of its
// own, and encoded a part at a time.
constexpr size_t kConfigPartBytes = 1024 * 1024;

constexpr char kSelectAll[] = "SELECT id, name, config, created_at, search_time, total_time FROM simulations";
// The slices read a row's members but its configuration, whose size alone
// is looked at here (typeof reads no byte of a value); the configuration
// is read in parts.
constexpr char kSelectSliceFrom[] =
    "SELECT id, name, created_at, search_time, total_time, typeof(config) = 'null' FROM simulations "
    "WHERE id > ? ORDER BY id";

sql::ValueAt configOf(int64_t id) { return {"simulations", "config", id}; }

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

// The list as a stream of pieces, for when the spool can't hold it. Each
// piece is made only once the client has taken the last, from short reads
// of the store ended before its bytes go out: a client that stops reading
// holds no thread and about one piece of memory. Rows come in the order of
// their ids, as the whole list's single read gives them, so the bytes are
// the same while the catalogue stays as it is; a run created, renamed or
// deleted while the list is sent shows as it was when its first piece was
// read. A row too large for one piece shows its members as that first
// read found them, and its configuration, which never changes while the
// row exists, read in later parts: should the run be deleted before its
// last part is read, the answer is cut short there.
class ListSlices {
 public:
  explicit ListSlices(sql::Database& store)
      : store_(store), out_([this](std::string_view piece) { return append(piece); }, kListPieceBytes) {
    out_.beginArray();
  }

  // The next piece into `piece.bytes`, of about piece.room bytes: Last with
  // the end of the list, Failed when the store or the encoder failed, with
  // `error` set; piece.readAhead tells what is kept for the next.
  http::Produced next(http::Piece& piece) {
    room_ = std::max<size_t>(piece.room, 1);
    bool done = false;
    base::Status read = row_ ? continueRow() : base::Status{};
    if (read.ok() && !row_ && encoded_.size() < std::min(room_, kListSliceBytes)) read = encodeSlice(done);
    if (done) out_.endArray();
    // The writer waits with the client, maybe long: it keeps no buffer.
    out_.flushAndShrink();
    piece.readAhead = readAhead();
    if (!read.ok() || out_.failed()) {
      error_ = read.ok() ? "a value could not be encoded" : read.error();
      encodeFailed_ = read.ok();
      return http::Produced::Failed;
    }
    if (done) encoded_ += '\n';
    // Counted by its size while it waits: no room beyond it.
    if (encoded_.capacity() > encoded_.size() + encoded_.size() / 8) encoded_.shrink_to_fit();
    piece.bytes.swap(encoded_);
    encoded_.clear();
    return done ? http::Produced::Last : http::Produced::More;
  }
  // What is kept for the next piece: the part of a configuration read and
  // not yet encoded.
  size_t readAhead() const { return row_ ? row_->unread.size() : 0; }
  const std::string& error() const { return error_; }
  bool encodeFailed() const { return encodeFailed_; }

 private:
  // A row whose configuration goes out in parts: its other members as the
  // row's first read found them, and how far its configuration has come.
  struct RowInParts {
    catalogue::Simulation s;
    int64_t configBytes = 0;  // the whole value
    int64_t readUpTo = 0;     // of it, read so far
    std::string unread;       // the last part read, encoded up to encodedUpTo
    size_t encodedUpTo = 0;
  };

  bool append(std::string_view piece) {
    encoded_ += piece;
    return true;
  }
  bool pieceFull() const { return encoded_.size() >= room_; }
  size_t partBytes() const { return std::min(kConfigPartBytes, room_); }

  // Encodes the rows after the last one encoded until the piece passes
  // kListSliceBytes (or its room), or a row goes on in later pieces; `done`
  // tells whether the rows ran out.
  base::Status encodeSlice(bool& done) {
    // One connection for the rows and the first parts of their
    // configurations: a single read, so each row is one version.
    sql::Session session = store_.session();
    base::Result<sql::Rows> rows = session.query(kSelectSliceFrom, {after_});
    if (!rows.ok()) return rows.failure();
    bool more = false;
    while (!more && rows->next()) {
      catalogue::Simulation s;
      int64_t noConfig = 0;
      base::Status read = rows->scan({&s.ID, &s.Name, &s.CreatedAt, &s.SearchTime, &s.TotalTime, &noConfig});
      if (!read.ok()) {
        sys::logError("Row scan error:", read.error());
        continue;
      }
      after_ = s.ID;
      if (noConfig) {
        catalogue::writeSimulation(out_, s);
      } else {
        base::Result<sql::ValuePart> part = session.readPart(configOf(s.ID), 0, partBytes());
        if (!part.ok()) return part.failure();
        beginRow(std::move(s), std::move(part).value());
        encodeUnread();
        if (row_->readUpTo == row_->configBytes && row_->encodedUpTo == row_->unread.size()) endRow();
      }
      out_.flush();
      more = row_ || encoded_.size() >= std::min(room_, kListSliceBytes);
    }
    base::Status status = rows->status();
    rows->close();
    done = !more && status.ok();
    return status;
  }

  void beginRow(catalogue::Simulation s, sql::ValuePart first) {
    row_ = RowInParts{std::move(s), first.size, int64_t(first.bytes.size()), std::move(first.bytes), 0};
    catalogue::writeSimulationHead(out_, row_->s);
    out_.stringBegin();
  }

  void endRow() {
    out_.stringEnd();
    catalogue::writeSimulationTail(out_, row_->s);
    row_.reset();
  }

  // Encodes what is read of the configuration until the piece is full, in
  // steps small enough that it passes its room by less than that.
  void encodeUnread() {
    RowInParts& row = *row_;
    size_t step = std::max<size_t>(room_ / 8, 1);
    while (!pieceFull() && row.encodedUpTo < row.unread.size()) {
      size_t n = std::min(step, row.unread.size() - row.encodedUpTo);
      out_.stringPart(std::string_view(row.unread).substr(row.encodedUpTo, n));
      row.encodedUpTo += n;
      out_.flush();
    }
    // What is kept for the next piece holds only what is left of the part.
    if (row.encodedUpTo > row.unread.size() / 2) {
      std::string rest = row.unread.substr(row.encodedUpTo);
      row.unread.swap(rest);  // the part's memory goes with `rest`
      row.encodedUpTo = 0;
    }
  }

  // Goes on with the row in parts: reads its configuration's next parts,
  // each in a read of its own, until the piece is full or the row ends.
  base::Status continueRow() {
    for (;;) {
      encodeUnread();
      if (pieceFull()) return {};
      RowInParts& row = *row_;
      if (row.readUpTo == row.configBytes) {
        endRow();
        return {};
      }
      base::Result<sql::ValuePart> part = store_.readPart(configOf(row.s.ID), row.readUpTo, partBytes());
      if (!part.ok()) return part.failure();
      if (part->size != row.configBytes || part->bytes.empty())
        return base::fail("the configuration of simulation " + std::to_string(row.s.ID) + " changed while it was sent");
      row.readUpTo += int64_t(part->bytes.size());
      row.unread = std::move(part->bytes);
      row.encodedUpTo = 0;
    }
  }

  sql::Database& store_;
  std::string encoded_;
  json::Writer out_;
  size_t room_ = http::Piece::kPieceRoom;
  std::optional<RowInParts> row_;
  int64_t after_ = std::numeric_limits<int64_t>::min();
  std::string error_;
  bool encodeFailed_ = false;
};

void sendListInSlices(sql::Database& store, http::ResponseWriter& w) {
  auto slices = std::make_shared<ListSlices>(store);
  // The first piece before any byte goes out, so that a failure can still
  // be answered as the whole list's would be; then sent as the first.
  http::Piece first;
  first.room = w.firstPieceRoom();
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
    (void)w.write(first.bytes);
    return;
  }
  // The rest waits for the client in the answer's queue, not in this
  // thread, and so does the first piece, counted with the pieces made.
  size_t held = first.bytes.size() + slices->readAhead();
  (void)w.writeDeferredPieces(
      [slices, firstBytes = std::move(first.bytes)](http::Piece& piece) mutable {
        if (!firstBytes.empty()) {
          piece.bytes = std::exchange(firstBytes, std::string());
          piece.readAhead = slices->readAhead();
          return http::Produced::More;
        }
        http::Produced next = slices->next(piece);
        // Part of the list is out: only a cut-short answer can tell the rest failed.
        if (next == http::Produced::Failed) sys::logError("List error:", slices->error());
        return next;
      },
      held);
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
