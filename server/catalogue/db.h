// The catalogue's store: its file and its tables at start-up.
#pragma once

#include "sql/database.h"

namespace server::catalogue {

// Opens the store at `path`, creates and migrates both tables, and returns the
// handle, which is never closed: it serves until the process ends. A
// failure to create either table logs its error text alone and exits with
// status 1.
sql::Database& initDBConnection(const char* path);

// The tables and their migrations on `db`, as initDBConnection makes them
// (also for tests, over a store of their own); fatal as above.
void createTables(sql::Database& db);

}  // namespace server::catalogue
