// The catalogue's database: the process-wide handle and its start-up.
#pragma once

#include "sql/database.h"

namespace server {

// Created by initDBConnection and never closed: it serves until the process ends.
extern sql::Database* db;
// The same file for reads on an event loop: every setting of db but the busy
// timeout, which is 0, so a read never waits for a lock held elsewhere; it
// fails with "database is locked" and the request moves to a pool thread,
// where it runs on db.
extern sql::Database* loopDb;

// Opens "./tarnwell.db", creates and migrates both tables. A failure to
// create either table logs its error text alone and exits with status 1.
void initDBConnection();

// The start-up synchronisation of the results tree and the row writers it
// and the API share are declared here as they land.

}  // namespace server
