#include "http/request_body.h"

#include "text/ascii.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace http {
namespace {

constexpr size_t kMaxChunkLine = 4096;
constexpr int kMaxTrailerLines = 1000;
// A large fixed-length body read in large pieces (an upload) is received in
// batches: the socket's low-water mark keeps the reader asleep until this
// much has arrived, instead of waking it, and making the sender wake it,
// for every few KiB. A client that sends less than it announced would then
// leave the reader waiting for bytes that never come, so a wait not over
// within kBatchWaitMillis drops the mark for the rest of the body.
constexpr int kBatchBytes = 512 * 1024;
constexpr int kBatchWaitMillis = 20;

// "1a3;ext=1" -> 0x1a3; -1 when malformed or beyond 2^62.
int64_t parseChunkSize(const std::string& line) {
  size_t end = line.find(';');
  std::string_view digits(line.data(), end == std::string::npos ? line.size() : end);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (digits.empty()) return -1;
  int64_t size = 0;
  for (char c : digits) {
    int d = text::hexDigitValue(c);
    if (d < 0 || size > (int64_t(1) << 58)) return -1;
    size = size * 16 + d;
  }
  return size;
}

}  // namespace

RequestBody::RequestBody(SocketStream& stream, int64_t length, std::function<void()> beforeFirstRead)
    : stream_(stream),
      length_(length),
      remaining_(length > 0 ? length : 0),
      state_(length < 0 ? State::ChunkSize : (length == 0 ? State::Done : State::Fixed)),
      beforeFirstRead_(std::move(beforeFirstRead)) {}

ssize_t RequestBody::read(char* buf, size_t n) {
  if (state_ == State::Failed) return -1;
  if (state_ == State::Done || n == 0) return 0;
  if (!started_) {
    started_ = true;
    if (beforeFirstRead_) beforeFirstRead_();
  }
  return state_ == State::Fixed ? readFixed(buf, n) : readChunked(buf, n);
}

ssize_t RequestBody::fail(std::string text) {
  state_ = State::Failed;
  error_ = std::move(text);
  return -1;
}

RequestBody::~RequestBody() { setLowWater(1); }

void RequestBody::setLowWater(int bytes) {
  if (bytes == lowWater_) return;
  int fd = stream_.transport().pollFd();
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowWater_ = bytes;
}

void RequestBody::awaitBatch(size_t n) {
  if (!batching_ || !stream_.buffered().empty()) return;
  if (n < size_t(kBatchBytes) || remaining_ <= kBatchBytes || stream_.transport().pollFd() < 0) {
    setLowWater(1);
    return;
  }
  // A batch is waited for only while the body is arriving. With nothing
  // received the read waits for the first bytes as any read does, and a
  // handler parked meanwhile on its loop holds no thread (Connection).
  int queued = 0;
  if (::ioctl(stream_.transport().pollFd(), FIONREAD, &queued) == 0 && queued == 0) {
    setLowWater(1);
    return;
  }
  setLowWater(kBatchBytes);
  if (lowWater_ == kBatchBytes && stream_.transport().wait(false, kBatchWaitMillis)) return;
  setLowWater(1);
  batching_ = false;
}

ssize_t RequestBody::readFixed(char* buf, size_t n) {
  awaitBatch(n);
  ssize_t got = stream_.read(buf, size_t(std::min<int64_t>(int64_t(n), remaining_)));
  if (got <= 0) return fail("unexpected EOF");
  remaining_ -= got;
  if (remaining_ == 0) state_ = State::Done;
  return got;
}

bool RequestBody::takeLine(std::string& line) {
  for (;;) {
    std::string_view in = stream_.buffered();
    size_t lf = in.find('\n');
    if (lf != std::string_view::npos) {
      if (lf > kMaxChunkLine) return false;
      line.assign(in.data(), lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      stream_.consume(lf + 1);
      return true;
    }
    if (in.size() > kMaxChunkLine) return false;
    if (stream_.fill(64 * 1024) <= 0) return false;
  }
}

ssize_t RequestBody::readChunked(char* buf, size_t n) {
  std::string line;
  int trailerLines = 0;
  for (;;) {
    switch (state_) {
      case State::ChunkSize: {
        if (!takeLine(line)) return fail("malformed chunked encoding");
        int64_t size = parseChunkSize(line);
        if (size < 0) return fail("malformed chunked encoding");
        remaining_ = size;
        state_ = size == 0 ? State::Trailer : State::ChunkData;
        break;
      }
      case State::ChunkData: {
        ssize_t got = stream_.read(buf, size_t(std::min<int64_t>(int64_t(n), remaining_)));
        if (got <= 0) return fail("unexpected EOF");
        remaining_ -= got;
        if (remaining_ == 0) state_ = State::ChunkEnd;
        return got;
      }
      case State::ChunkEnd:
        if (!takeLine(line) || !line.empty()) return fail("malformed chunked encoding");
        state_ = State::ChunkSize;
        break;
      case State::Trailer:
        if (!takeLine(line) || ++trailerLines > kMaxTrailerLines) return fail("malformed chunked encoding");
        if (line.empty()) {
          state_ = State::Done;
          return 0;
        }
        break;
      case State::Done:
        return 0;
      default:
        return -1;
    }
  }
}

bool RequestBody::discardRest(int64_t limit) {
  char scratch[16 * 1024];
  int64_t dropped = 0;
  while (state_ != State::Done) {
    if (state_ == State::Failed || dropped > limit) return false;
    ssize_t n = read(scratch, sizeof scratch);
    if (n < 0) return false;
    dropped += n;
  }
  return dropped <= limit;
}

}  // namespace http
