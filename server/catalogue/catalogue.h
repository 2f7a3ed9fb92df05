// What every handler works on: the store and the two roots on disk. main.cpp
// makes one at start-up and hands it to each route; a test makes its own
// over a temporary tree.
#pragma once

#include <string>

#include "sql/database.h"

namespace server::catalogue {

struct Catalogue {
  // Waits for a lock held elsewhere (the busy timeout), as every write must.
  sql::Database& store;
  // The same file for reads on an event loop: every setting of `store` but
  // the busy timeout, which is 0, so a read never waits for a lock held
  // elsewhere; it fails with "database is locked" and the request moves to
  // a pool thread, where it runs on `store`.
  sql::Database& loopStore;
  // One directory per simulation, named as the simulation.
  std::string resultsRoot;
  // The front end, "index.html" at its top.
  std::string frontendRoot;
};

}  // namespace server::catalogue
