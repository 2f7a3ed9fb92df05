/*
 * Puts a connected socket behind the Transport interface. The descriptor is switched to
 * non-blocking up front, so a read, write or file send that can't go on reports EAGAIN, and the
 * caller then polls through wait and tries again. System calls interrupted by a signal are
 * repeated, and the results of transfers pass through one helper that turns errno into an
 * IoResult.
 */
#include "http/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sys/unique_fd.h"

namespace http {
namespace {

// Call it straight after the system call: it reads errno, which a call in between could overwrite.
IoResult outcome(ssize_t n, std::string_view operation) {
  IoResult r;
  r.operation = operation;
  if (n >= 0) {
    r.bytes = size_t(n);
  } else {
    // IoResult::wouldBlock() compares with EAGAIN's condition only, so a platform's separate
    // EWOULDBLOCK is folded into it.
    int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    r.error = std::error_code(err, std::generic_category());
  }
  return r;
}

class SocketTransport : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }

  IoResult read(char* out, size_t n) override {
    ssize_t got;
    do got = ::recv(fd_.get(), out, n, 0);
    while (got < 0 && errno == EINTR);
    return outcome(got, "read");
  }

  IoResult write(const iovec* pieces, int count, bool more) override {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = size_t(count);
    ssize_t n;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; this way it is an EPIPE error.
    do n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    while (n < 0 && errno == EINTR);
    return outcome(n, "write");
  }

  IoResult sendFile(int fileFd, int64_t offset, size_t count) override {
    // Given a position, sendfile leaves the descriptor's own file offset alone; the advanced pos
    // is dropped, so the caller moves its offset on by the bytes returned.
    off_t pos = offset;
    ssize_t n;
    do n = ::sendfile(fd_.get(), fileFd, &pos, count);
    while (n < 0 && errno == EINTR);
    return outcome(n, "sendfile");
  }

  bool wait(bool forWrite, int timeoutMillis) override {
    pollfd p{fd_.get(), short(forWrite ? POLLOUT : POLLIN), 0};
    int r;
    do r = ::poll(&p, 1, timeoutMillis);
    while (r < 0 && errno == EINTR);
    // POLLERR and POLLHUP count as ready too, so true may mean that the next call will report a
    // failure.
    return r > 0;
  }

  void shutdownWrite() override { ::shutdown(fd_.get(), SHUT_WR); }
  int pollFd() const override { return fd_.get(); }

 private:
  sys::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<Transport> socketTransport(int fd) { return std::make_unique<SocketTransport>(fd); }

}  // namespace http
