// The process log: standard error, one whole line per call.
#pragma once

#include <string_view>

namespace sys {

// Writes "YYYY/MM/DD hh:mm:ss message" in local time, adding a line feed
// unless the message ends in one. Each line is formatted and written in one
// write(2) under a lock, so lines of concurrent callers never interleave.
void logLine(std::string_view message);

// A failure label and its error text as one line: "label text".
void logError(std::string_view label, std::string_view errorText);

// Logs the message and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace sys
