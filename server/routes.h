// The route table of the server: the API, the results tree, the front end.
#pragma once

#include "http/router.h"
#include "server/catalogue/catalogue.h"

namespace server {

// Registers every route on `mux`; the handlers work on `cat`, which must
// outlive the table.
void registerRoutes(http::Router& mux, const catalogue::Catalogue& cat);

}  // namespace server
