#include "sys/log.h"

#include "sys/second_clock.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace sys {
namespace {

constexpr size_t kKeptLineBytes = 64 * 1024;

// One write(2) of a line up to PIPE_BUF bytes stays whole for each kind of
// standard error we meet: a regular file writes under the file's position
// lock, a pipe or FIFO takes such a write at once, a terminal writes under
// its own lock. Such lines therefore share the lock and never wait for each
// other's write. A longer line could be split by a pipe, so it takes the
// lock alone.
std::shared_mutex logMutex;

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// "2023/11/05 09:41:27 " in local time.
const std::string& localStamp() {
  thread_local SecondClock clock("%Y/%m/%d %H:%M:%S ", true);
  return clock.text();
}

}  // namespace

void logLine(std::string_view message) {
  // Kept per thread so that a line costs no allocation once the buffer has
  // grown; a line far longer than usual gives its memory back.
  thread_local std::string line;
  line = localStamp();
  line += message;
  if (line.back() != '\n') line += '\n';
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(logMutex);
    writeAll(STDERR_FILENO, line);
  } else {
    std::unique_lock lock(logMutex);
    writeAll(STDERR_FILENO, line);
  }
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
}

void logError(std::string_view label, std::string_view errorText) {
  std::string message(label);
  message += ' ';
  message += errorText;
  logLine(message);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace sys
