// The current time as text, formatted at most once a second.
#pragma once

#include <time.h>

#include <string>

namespace sys {

// Formats the current second with strftime, in local time or UTC, and keeps
// the text until the second changes. One per thread (thread_local), so no
// lock is needed; the C library's time-zone conversion takes a lock of its own.
class SecondClock {
 public:
  SecondClock(const char* format, bool localTime) : format_(format), localTime_(localTime) {}
  const std::string& text();

 private:
  const char* format_;
  bool localTime_;
  time_t formattedAt_ = -1;
  std::string text_;
};

}  // namespace sys
