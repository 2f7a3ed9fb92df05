// The two routes that answer with files from disk: the results tree and the
// front end.
#pragma once

#include <string>

#include "http/message.h"

namespace server {

// Route "/results/": strips that prefix from the path (and from the raw path
// when there is one) and serves the rest from resultsDir.
http::Handler makeResultsHandler(std::string resultsDir);

// Route "/": serves frontendDir, answering every path that names nothing
// there with frontendDir's "index.html".
http::Handler makeFrontendHandler(std::string frontendDir);

}  // namespace server
