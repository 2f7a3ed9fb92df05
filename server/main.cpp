// The server's entry point: open the store, bring it into line with the
// results root, register the routes, print the banner and serve.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "http/router.h"
#include "http/server.h"
#include "server/api.h"
#include "server/api_catalogue.h"
#include "server/db.h"
#include "server/rename_journal.h"
#include "server/settings.h"
#include "server/static_routes.h"
#include "server/sync_results.h"
#include "sys/log.h"

namespace server {
namespace {

// Logs every request under "/api/" on arrival, then passes it on unchanged.
http::Handler loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!r.movedFromLoop && r.path.compare(0, 5, kApiLogPrefix) == 0) {
      std::string message;  // "[address] METHOD path", built in one allocation
      message.reserve(r.remoteAddr.size() + r.method.size() + r.path.size() + 3);
      message.append("[").append(r.remoteAddr).append("] ").append(r.method).append(" ").append(r.path);
      sys::logLine(message);
    }
    next(w, r);
  };
}

void registerRoutes(http::Router& mux) {
  mux.handle("/api/simulations", getSimulations, http::RunsOn::LoopForReads);
  mux.handle("/api/simulations/create", createSimulation);
  mux.handle("/api/simulations/", getSimulationDetails, http::RunsOn::LoopForReads);
  mux.handle("/api/catalogue/", catalogueRoutes);
  mux.handle("/results/", makeResultsHandler(resultsDir), http::RunsOn::Loop);
  mux.handle("/", makeFrontendHandler(frontendDir), http::RunsOn::Loop);
}

}  // namespace
}  // namespace server

int main() {
  using namespace server;
  // A client that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  initDBConnection();
  initRenameJournal();
  finishPendingRenames();
  syncResults();

  static http::Router mux;
  registerRoutes(mux);
  std::string banner = kBanner;
  [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, banner.data(), banner.size());

  http::Handler loggedMux = loggingMiddleware([](http::ResponseWriter& w, http::Request& r) { mux.serve(w, r); });
  http::ServerConfig config;
  config.address = kListenAddress;
  config.port = kPort;
  config.maxHeaderBytes = kMaxHeaderBytes;
  config.runsInline = [](const http::Request& r) { return mux.runsInline(r); };
  sys::logFatal(http::listenAndServe(config, loggedMux));
}
