// The server-level settings, each with its reason. Limits of a layer live
// with that layer: the header limit is http::ServerConfig's default, the
// memory an upload form may hold is http::FormLimits'.
#pragma once

#include <cstdint>
#include <string>

namespace server {

// Every local address, IPv4 and IPv6 alike (the listener opens both).
inline constexpr const char* kListenAddress = "0.0.0.0";
// The port the front end and the clients expect.
inline constexpr uint16_t kPort = 5173;
// The store, beside the binary's working directory (server/).
inline constexpr const char* kDatabasePath = "./tarnwell.db";
// The results root and the front end, beside server/ in the checkout.
inline constexpr const char* resultsDir = "../results";
inline constexpr const char* frontendDir = "../build";
// Only requests under this prefix are logged on arrival: the static files
// would drown the log.
inline constexpr const char* kApiLogPrefix = "/api/";
// Written to standard output once the store is ready, before listening.
inline std::string banner() { return "Server listening on port " + std::to_string(kPort) + "\n"; }

}  // namespace server
