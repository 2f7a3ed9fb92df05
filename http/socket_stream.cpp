#include "http/socket_stream.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {
namespace {

constexpr size_t kInitialBuffer = 16 * 1024;
constexpr int64_t kSendFileChunk = 1 << 30;

int64_t nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

SocketStream::SocketStream(int fd) : fd_(fd), buf_(kInitialBuffer) {}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t SocketStream::fill(size_t maxBuffered) {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      size_t grown = std::min(buf_.size() * 2, std::max(maxBuffered, buf_.size()));
      if (grown == buf_.size()) return -1;
      buf_.resize(grown);
    }
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) end_ += size_t(n);
    return n;
  }
}

ssize_t SocketStream::read(char* out, size_t n) {
  if (n == 0) return 0;
  if (start_ < end_) {
    size_t take = std::min(n, end_ - start_);
    std::memcpy(out, buf_.data() + start_, take);
    start_ += take;
    return ssize_t(take);
  }
  for (;;) {
    ssize_t got = ::recv(fd_, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool SocketStream::send(const iovec* pieces, int count, bool more) {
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
  while (first < total) {
    msghdr msg{};
    msg.msg_iov = rest + first;
    msg.msg_iovlen = total - first;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    size_t left = size_t(n);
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

int64_t SocketStream::sendFile(int fileFd, int64_t offset, int64_t count) {
  int64_t sent = 0;
  off_t pos = offset;
  while (sent < count) {
    ssize_t n = ::sendfile(fd_, fileFd, &pos, size_t(std::min(count - sent, kSendFileChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file ended early, or the client went away
    sent += n;
  }
  return sent;
}

void SocketStream::lingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  char scratch[16 * 1024];
  int64_t deadline = nowMillis() + 2000;
  size_t discarded = 0;
  while (discarded < (64u << 20)) {
    int64_t left = deadline - nowMillis();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    discarded += size_t(n);
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace http
