// The real connection loop over a socket pair: the input is what a client
// sends before it half-closes; the server side must answer and finish.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "http/connection.h"
#include "http/server.h"

namespace {

// Reads the whole body, then answers briefly.
void drainingHandler(http::ResponseWriter& w, http::Request& r) {
  char buf[4096];
  while (r.body->read(buf, sizeof buf) > 0) {
  }
  w.header().set("Content-Type", "text/plain");
  (void)w.write("ok\n");  // any outcome is fine: the fuzzer looks for crashes
}

// Sends all of `input`, half-closes, and collects everything until EOF,
// interleaved so neither side can block on a full socket buffer.
std::string exchange(int fd, std::string_view input) {
  std::string answer;
  size_t sent = 0;
  bool writeOpen = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writeOpen = false;
  }
  for (;;) {
    pollfd p{fd, short(POLLIN | (writeOpen ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (writeOpen && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += size_t(n);
      // A server that already closed refuses the rest; that is its right.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
      if (sent == input.size()) {
        ::shutdown(fd, SHUT_WR);
        writeOpen = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // EOF, or a reset from a server that closed with input unread
      }
    }
  }
  // The server may have closed before taking all input; it still waits for
  // our end of input in its lingering close.
  if (writeOpen) ::shutdown(fd, SHUT_WR);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  http::ServerConfig config;
  config.maxHeaderBytes = 8192;
  http::Handler handler = drainingHandler;
  std::thread server([&] { http::serveConnection(fds[0], "127.0.0.1:5000", config, handler); });
  std::string answer = exchange(fds[1], std::string_view(reinterpret_cast<const char*>(data), size));
  server.join();
  ::close(fds[1]);
  // Whatever came back is HTTP/1.1 answers, each beginning with a status line.
  if (!answer.empty() && answer.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
  return 0;
}
