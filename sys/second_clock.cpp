#include "sys/second_clock.h"

namespace sys {

const std::string& SecondClock::text() {
  time_t now = ::time(nullptr);
  if (now != formattedAt_) {
    struct tm parts;
    if (localTime_) ::localtime_r(&now, &parts);
    else ::gmtime_r(&now, &parts);
    char buf[64];
    size_t len = ::strftime(buf, sizeof buf, format_, &parts);
    text_.assign(buf, len);
    formattedAt_ = now;
  }
  return text_;
}

}  // namespace sys
