#include "sys/log.h"

#include "sys/second_clock.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace sys {
namespace {

std::mutex logMutex;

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
  std::string line = localStamp();
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex);
  writeAll(STDERR_FILENO, line);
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
