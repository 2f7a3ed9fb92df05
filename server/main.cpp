// The server's entry point: open the store, bring it into line with the
// results root, register the routes, print the banner and serve.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "http/server.h"
#include "server/catalogue/catalogue.h"
#include "server/catalogue/db.h"
#include "server/catalogue/rename_journal.h"
#include "server/routes.h"
#include "server/settings.h"
#include "server/catalogue/sync_results.h"
#include "sys/log.h"

namespace server {
namespace {

// Logs every request under "/api/" on arrival, then passes it on unchanged.
// Once per request: the part of a handler an event loop leaves for a pool
// thread runs there alone, not through here again.
http::Handler loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with(kApiLogPrefix)) {
      std::string message;  // "[address] METHOD path", built in one allocation
      message.reserve(r.remoteAddr.size() + r.method.size() + r.path.size() + 3);
      message.append("[").append(r.remoteAddr).append("] ").append(r.method).append(" ").append(r.path);
      sys::logLine(message);
    }
    next(w, r);
  };
}

}  // namespace
}  // namespace server

int main() {
  using namespace server;
  using namespace server::catalogue;
  // A client that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The one store of the process, and its loop-side twin on the same file;
  // neither is ever closed, as they serve until the process ends.
  sql::Database& store = initDBConnection(kDatabasePath);
  ChangeEvents& changes = *new ChangeEvents();
  changes.startWaking(kEventsKeepAliveSeconds);
  const Catalogue& catalogue =
      *new Catalogue{store, *new sql::Database(kDatabasePath, 0), resultsDir, frontendDir, &changes};
  initRenameJournal(catalogue.store);
  finishPendingRenames(catalogue);
  syncResults(catalogue);

  static http::Router mux;
  registerRoutes(mux, catalogue);
  std::string text = banner();
  // Not examined: a banner that can't be written doesn't stop the start.
  [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());

  http::Handler loggedMux = loggingMiddleware([](http::ResponseWriter& w, http::Request& r) { mux.serve(w, r); });
  // The header limit is the config's own default.
  http::ServerConfig config;
  config.address = kListenAddress;
  config.port = kPort;
  config.runsInline = [](const http::Request& r) { return mux.runsInline(r); };
  sys::logFatal(http::listenAndServe(config, loggedMux).text);
}
