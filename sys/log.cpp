#include "sys/log.h"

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

}  // namespace

void logLine(std::string_view message) {
  std::lock_guard lock(logMutex);
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t len = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line += message;
  if (line.back() != '\n') line += '\n';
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
