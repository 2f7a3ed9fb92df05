// Serving one accepted TCP connection: read a request, run the handler,
// write its answer, and again while the connection stays persistent.
#pragma once

#include <memory>
#include <string>

#include "http/message.h"
#include "http/transport.h"

namespace http {

struct ServerConfig;

// Serves the connection until it closes, then closes fd. `peer` is the
// client's address as logged ("127.0.0.1:5000", "[::1]:5000").
void serveConnection(int fd, std::string peer, const ServerConfig& config, const Handler& handler);
void serveConnection(std::unique_ptr<Transport> transport, std::string peer, const ServerConfig& config,
                     const Handler& handler);

}  // namespace http
