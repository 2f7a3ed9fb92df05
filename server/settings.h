// Every built-in setting of the server in one place.
#pragma once

#include <cstdint>

namespace server {

inline constexpr const char* kListenAddress = "0.0.0.0";
inline constexpr uint16_t kPort = 5173;
inline constexpr const char* kDatabasePath = "./tarnwell.db";
inline constexpr const char* resultsDir = "../results";
inline constexpr const char* frontendDir = "../build";
inline constexpr const char* kBanner = "Server listening on port 5173\n";
inline constexpr const char* kApiLogPrefix = "/api/";

}  // namespace server

namespace server {

// A creation body beyond this is refused unread, so one request can't
// exhaust memory.
inline constexpr int64_t kMaxCreationBody = int64_t(64) << 20;

}  // namespace server
