#include "http/socket_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "http/recycled.h"

namespace http {
namespace {

// ---- Sizes and timings of a socket's buffers, and why ------------------------

// The input buffer a request head is read into first: an ordinary head fits
// many times over, and one that doesn't grows the buffer as it arrives.
constexpr size_t kInitialBuffer = 16 * 1024;
// Bytes asked of one sendfile call: the system sends at most a little under
// 2 GiB per call, and a round 1 GiB stays clear of that and of int limits.
constexpr int64_t kSendFileChunk = 1 << 30;
// Input buffers of the first size are handed from one request to the next
// through a small per-thread stock: taking and freeing one per request
// costs more than the request's parsing. A few cover the connections one
// thread serves in turn; more would only hold memory.
constexpr size_t kStockedBuffers = 8;
// A closing connection reads and drops what the client still sends, so the
// system doesn't answer it with a reset that could destroy our last answer
// before the client has read it. The drain is bounded in time and bytes so
// a client that keeps sending can't hold the thread: a couple of seconds
// covers a client's in-flight bytes, 64 MiB a fast sender's.
constexpr size_t kLingerReadBytes = 16 * 1024;
constexpr int64_t kLingerMillis = 2000;
constexpr size_t kLingerMaxBytes = size_t(64) << 20;
// What the pieces made and not yet sent hold (kProducedBudget). A
// connection waiting for room tries again when its loop next looks.
std::atomic<size_t> producedUnsent{0};
// Producers making pieces at once, in all connections. Each makes its
// pieces on a pool thread: when many connections get room together (their
// clients left, freeing what they held) they take turns, rather than each
// starting a thread of its own with its own heap and store connection.
constexpr size_t kProducersAtOnce = 4;
std::atomic<size_t> producersRunning{0};

using SpareBuffers = KeptValues<std::unique_ptr<char[]>, kStockedBuffers>;

// Buffers past the usual size (a long head arriving) come straight from the
// system and go back to it when freed: the heap would keep a megabyte's room
// resident for its next use, long after the connection that needed it left.
bool fromSystem(size_t size) { return size > kInitialBuffer; }

char* takeBuffer(size_t size) {
  if (fromSystem(size)) {
    void* room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(room);
  }
  if (size == kInitialBuffer)
    if (SpareBuffers* spare = threadStock<SpareBuffers>())
      if (std::unique_ptr<char[]> b = spare->take()) return b.release();
  return new char[size];  // not zeroed: only received bytes are read
}

void giveBack(char* b, size_t size) {
  if (!b) return;
  if (fromSystem(size)) {
    ::munmap(b, size);
    return;
  }
  std::unique_ptr<char[]> owned(b);
  if (size != kInitialBuffer) return;
  // Kept when there is room; otherwise freed as `owned` goes.
  if (SpareBuffers* spare = threadStock<SpareBuffers>()) spare->give(std::move(owned));
}

}  // namespace

int64_t SocketStream::nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

SocketStream::SocketStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

SocketStream::~SocketStream() {
  giveBack(buf_, size_);
  holdProduced(0, heldProduced_);
}

void SocketStream::holdProduced(size_t added, size_t removed) {
  if (added == removed) return;
  heldProduced_ = heldProduced_ + added - removed;
  // Added before removed, so that the total never reads below what is held.
  producedUnsent += added;
  producedUnsent -= removed;
}

IoResult SocketStream::receive(char* out, size_t n, bool wait) {
  for (;;) {
    IoResult r = transport_->read(out, n);
    if (r.ok()) bytesMoved_ += r.bytes;
    if (!r.wouldBlock() || !wait) return r;
    if (!(inputWait_ ? inputWait_() : transport_->wait(false, waitLimit_))) return r;
  }
}

ssize_t SocketStream::fill(size_t maxBuffered) { return fillBuffer(maxBuffered, true); }

ssize_t SocketStream::fillAvailable(size_t maxBuffered) { return fillBuffer(maxBuffered, false); }

void SocketStream::releaseBuffer() {
  if (start_ != end_ || !buf_) return;
  giveBack(buf_, size_);
  buf_ = nullptr;
  size_ = start_ = end_ = 0;
}

void SocketStream::compactBuffer() {
  size_t have = end_ - start_;
  if (have == 0) {
    releaseBuffer();
    return;
  }
  if (have == size_) return;
  char* exact = takeBuffer(have);
  std::memcpy(exact, buf_ + start_, have);
  giveBack(buf_, size_);
  buf_ = exact;
  size_ = end_ = have;
  start_ = 0;
}

ssize_t SocketStream::fillBuffer(size_t maxBuffered, bool wait) {
  if (start_ == end_) start_ = end_ = 0;
  if (!buf_) {
    size_ = std::min(kInitialBuffer, std::max<size_t>(maxBuffered, 1));
    buf_ = takeBuffer(size_);
  }
  if (end_ == size_) {
    if (start_ > 0) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == size_) {
      // A compacted buffer grows back to the usual size at once.
      size_t grown = std::min(std::max(size_ * 2, kInitialBuffer), std::max(maxBuffered, size_));
      if (grown == size_) return -1;
      char* bigger = takeBuffer(grown);
      std::memcpy(bigger, buf_, end_);
      giveBack(buf_, size_);
      buf_ = bigger;
      size_ = grown;
    }
  }
  IoResult r = receive(buf_ + end_, size_ - end_, wait);
  readFull_ = r.ok() && r.bytes == size_ - end_;
  if (r.wouldBlock() && !wait) return kWouldBlock;
  if (!r.ok()) return -1;
  end_ += r.bytes;
  return ssize_t(r.bytes);
}

ssize_t SocketStream::read(char* out, size_t n) {
  if (n == 0) return 0;
  if (start_ < end_) {
    size_t take = std::min(n, end_ - start_);
    std::memcpy(out, buf_ + start_, take);
    start_ += take;
    return ssize_t(take);
  }
  IoResult r = receive(out, n, true);
  return r.ok() ? ssize_t(r.bytes) : -1;
}

bool SocketStream::send(const iovec* pieces, int count, bool more) {
  // Queued output goes first; what the socket takes of it now leaves at once.
  if (!queue_.empty() && handOff_ && flushQueuedNow() == Flush::Failed) return false;
  if (!queue_.empty()) {
    queueBytes(pieces, size_t(count), more);
    return keepQueueWithinBounds();
  }
  // Answers go out in a few pieces (head, body, chunk framing): keep the
  // copy we advance on the stack unless there are more.
  iovec local[4];
  std::vector<iovec> many;
  iovec* rest = local;
  if (count > 4) {
    many.assign(pieces, pieces + count);
    rest = many.data();
  } else {
    std::copy(pieces, pieces + count, local);
  }
  const size_t total = size_t(count);
  size_t first = 0;
  while (first < total && rest[first].iov_len == 0) ++first;
  while (first < total) {
    IoResult r = transport_->write(rest + first, int(total - first), more);
    if (r.wouldBlock() && (queueing_ || handOff_)) {
      queueBytes(rest + first, total - first, more);
      return keepQueueWithinBounds();
    }
    if (r.wouldBlock()) {
      if (!waitForRoom()) return false;
      continue;
    }
    if (!r.ok()) return false;
    bytesMoved_ += r.bytes;
    size_t left = r.bytes;
    while (first < total && left >= rest[first].iov_len) {
      left -= rest[first].iov_len;
      ++first;
    }
    if (first < total) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return true;
}

bool SocketStream::send(std::string_view data, bool more) {
  iovec piece{const_cast<char*>(data.data()), data.size()};
  return send(&piece, 1, more);
}

int64_t SocketStream::sendFile(int fileFd, int64_t offset, int64_t count, std::shared_ptr<const void> keep) {
  if (!queue_.empty() && handOff_ && flushQueuedNow() == Flush::Failed) return 0;
  if (!queue_.empty()) return queueFile(fileFd, offset, count, std::move(keep)) && keepQueueWithinBounds() ? count : 0;
  int64_t sent = 0;
  while (sent < count) {
    IoResult r = transport_->sendFile(fileFd, offset + sent, size_t(std::min(count - sent, kSendFileChunk)));
    if (r.wouldBlock() && (queueing_ || handOff_))
      return queueFile(fileFd, offset + sent, count - sent, std::move(keep)) && keepQueueWithinBounds() ? count : sent;
    if (r.wouldBlock()) {
      if (!waitForRoom()) break;
      continue;
    }
    if (!r.ok() || r.bytes == 0) break;  // the client went away, or the file ended early
    bytesMoved_ += r.bytes;
    sent += int64_t(r.bytes);
  }
  return sent;
}

void SocketStream::queueBytes(const iovec* pieces, size_t count, bool more) {
  Pending p;
  for (size_t i = 0; i < count; ++i) p.bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  p.more = more;
  queuedBytes_ += p.bytes.size();
  queue_.push_back(std::move(p));
}

bool SocketStream::queueFile(int fileFd, int64_t offset, int64_t count, std::shared_ptr<const void> keep) {
  // The handler closes its descriptor when it returns; the queue keeps its own.
  Pending p;
  p.file.reset(::fcntl(fileFd, F_DUPFD_CLOEXEC, 0));
  if (!p.file.valid()) return false;
  p.offset = offset;
  p.count = count;
  p.keep = std::move(keep);
  queue_.push_back(std::move(p));
  ++queuedFiles_;
  return true;
}

bool SocketStream::waitForRoom() { return transport_->wait(true, waitLimit_); }

bool SocketStream::keepQueueWithinBounds() {
  if (!handOff_) return true;
  while (queuedBytes_ > kHandOffBytes || queuedFiles_ > kHandOffFiles) {
    Flush f = sendFront();
    if (f == Flush::NeedsProducer) return true;  // what is left is made as it is sent
    if (f == Flush::Failed || (f == Flush::WouldBlock && !waitForRoom())) return false;
  }
  return true;
}

SocketStream::Flush SocketStream::flushQueuedNow() {
  while (!queue_.empty()) {
    Flush f = sendFront();
    if (f != Flush::Done) return f;
  }
  return Flush::Done;
}

bool SocketStream::flushFor(int millis) {
  if (millis < 0) {
    bool queueing = std::exchange(queueing_, false);
    Flush f = flushQueued();
    queueing_ = queueing;
    return f != Flush::Done && f != Flush::Failed;
  }
  int64_t until = nowMillis() + millis;
  for (;;) {
    if (flushQueuedNow() != Flush::WouldBlock) return false;  // all sent, or the client is gone
    int64_t left = until - nowMillis();
    if (left <= 0) return true;
    transport_->wait(true, int(left));
  }
}

void SocketStream::queueProducer(PieceProducer producer, size_t heldBefore) {
  Pending p;
  p.producer = std::move(producer);
  p.readAhead = heldBefore;
  queue_.push_back(std::move(p));
  holdProduced(heldBefore, 0);
}

size_t SocketStream::pieceRoom() {
  size_t total = producedUnsent.load();
  size_t inBudget = total < kProducedBudget ? kProducedBudget - total : 0;
  return std::clamp(inBudget, kSmallPiece, Piece::kPieceRoom);
}

bool SocketStream::claimProducerTurn() {
  size_t running = producersRunning.load();
  while (running < kProducersAtOnce)
    if (producersRunning.compare_exchange_weak(running, running + 1)) return true;
  return false;
}

void SocketStream::endProducerTurn() { --producersRunning; }

bool SocketStream::produceFront() {
  Piece piece;
  piece.room = pieceRoom();
  Produced made = queue_.front().producer(piece);
  if (made == Produced::Failed) return false;
  // What the producer reads ahead is counted as it says, until its next call.
  size_t readBefore = std::exchange(queue_.front().readAhead, made == Produced::Last ? 0 : piece.readAhead);
  size_t readNow = queue_.front().readAhead;
  // The piece goes before the producer, or in its place after the last.
  std::vector<Pending> pieces;
  if (!piece.bytes.empty()) {
    Pending p;
    p.bytes = std::move(piece.bytes);
    p.more = made == Produced::More || piece.fileFd >= 0;
    p.producedBytes = p.bytes.size();
    pieces.push_back(std::move(p));
  }
  if (piece.fileFd >= 0 && piece.count > 0) {
    // The producer may close its descriptor at its next call: ours is a duplicate.
    Pending p;
    p.file.reset(::fcntl(piece.fileFd, F_DUPFD_CLOEXEC, 0));
    if (!p.file.valid()) return false;
    p.offset = piece.offset;
    p.count = piece.count;
    pieces.push_back(std::move(p));
  }
  if (made == Produced::Last) queue_.erase(queue_.begin());
  size_t madeBytes = 0;
  for (const Pending& p : pieces) {
    queuedBytes_ += p.bytes.size();
    madeBytes += p.producedBytes;
    if (p.file.valid()) ++queuedFiles_;
  }
  holdProduced(madeBytes + readNow, readBefore);
  queue_.insert(queue_.begin(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  return true;
}

SocketStream::Flush SocketStream::sendFront() {
  Pending& p = queue_.front();
  if (p.producer) return Flush::NeedsProducer;
  if (!p.file.valid()) {
    iovec piece{p.bytes.data() + p.sent, p.bytes.size() - p.sent};
    IoResult r = transport_->write(&piece, 1, p.more || queue_.size() > 1);
    if (r.wouldBlock()) return Flush::WouldBlock;
    if (!r.ok()) return Flush::Failed;
    bytesMoved_ += r.bytes;
    queuedBytes_ -= r.bytes;
    p.sent += r.bytes;
    if (p.sent < p.bytes.size()) return Flush::Done;
    holdProduced(0, p.producedBytes);
  } else {
    IoResult r = transport_->sendFile(p.file.get(), p.offset, size_t(std::min(p.count, kSendFileChunk)));
    if (r.wouldBlock()) return Flush::WouldBlock;
    // The file ended early, or the client went away: the answer can't be completed.
    if (!r.ok() || r.bytes == 0) return Flush::Failed;
    bytesMoved_ += r.bytes;
    p.offset += int64_t(r.bytes);
    p.count -= int64_t(r.bytes);
    if (p.count > 0) return Flush::Done;
    --queuedFiles_;
  }
  queue_.erase(queue_.begin());
  return Flush::Done;
}

SocketStream::Flush SocketStream::flushQueued() {
  while (!queue_.empty()) {
    Flush f = sendFront();
    if (f == Flush::NeedsProducer && queueing_) return f;
    if (f == Flush::NeedsProducer && !produceFront()) return Flush::Failed;
    if (f == Flush::Failed) return f;
    if (f == Flush::WouldBlock && (queueing_ || !waitForRoom())) return queueing_ ? f : Flush::Failed;
  }
  return Flush::Done;
}

void SocketStream::lingeringClose() {
  transport_->shutdownWrite();
  char scratch[kLingerReadBytes];
  int64_t deadline = nowMillis() + kLingerMillis;
  size_t discarded = 0;
  while (discarded < kLingerMaxBytes && nowMillis() < deadline) {
    IoResult r = transport_->read(scratch, sizeof scratch);
    if (r.wouldBlock()) {
      int64_t left = deadline - nowMillis();
      if (left <= 0 || !transport_->wait(false, int(left))) break;
      continue;
    }
    if (!r.ok() || r.bytes == 0) break;
    discarded += r.bytes;
  }
  transport_.reset();
}

void SocketStream::beginLingering() {
  transport_->shutdownWrite();
  start_ = end_ = 0;
  releaseBuffer();
  lingerUntil_ = nowMillis() + kLingerMillis;
}

bool SocketStream::dropLingering() {
  char scratch[kLingerReadBytes];
  while (lingerDropped_ < kLingerMaxBytes) {
    IoResult r = transport_->read(scratch, sizeof scratch);
    if (r.wouldBlock()) return false;
    if (!r.ok() || r.bytes == 0) return true;
    lingerDropped_ += r.bytes;
  }
  return true;
}

}  // namespace http
