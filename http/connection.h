// Serving one accepted TCP connection: read a request, run the handler,
// write its answer, and again while the connection stays persistent.
#pragma once

#include <memory>
#include <string>

#include "http/message.h"
#include "http/transport.h"

namespace http {

struct ServerConfig;
class SocketStream;
class HeadReader;

// One connection's state between requests. An event loop reads request
// heads without waiting; a pool thread serves each request with the
// blocking handler interface. The connection is in one of those places at
// a time, so it needs no lock of its own.
class Connection {
 public:
  Connection(std::unique_ptr<Transport> transport, std::string peer, const ServerConfig& config,
             const Handler& handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Next {
    WaitForInput,  // nothing to do until input arrives
    Serve,         // a request head is read (or a refusal is due): serve() next
    Closed,        // the connection is over: destroy it
  };

  // Takes the input that has arrived, never waiting. `receive` false looks
  // only at input already buffered (after an answer: no read that would
  // find nothing).
  Next readAvailable(bool receive = true);
  // Answers the request read by readAvailable, waiting on the transport as
  // needed: WaitForInput when the connection stays open, else Closed.
  Next serve();
  // Reads and serves requests until the connection ends, all on the caller's thread.
  void serveToEnd();

  int pollFd() const;

 private:
  std::unique_ptr<SocketStream> stream_;
  std::string peer_;
  const ServerConfig& config_;
  const Handler& handler_;
  std::unique_ptr<HeadReader> head_;  // only while a request head is being read
};

// Serves the connection until it closes, then closes fd. `peer` is the
// client's address as logged ("127.0.0.1:5000", "[::1]:5000").
void serveConnection(int fd, std::string peer, const ServerConfig& config, const Handler& handler);
void serveConnection(std::unique_ptr<Transport> transport, std::string peer, const ServerConfig& config,
                     const Handler& handler);

}  // namespace http
