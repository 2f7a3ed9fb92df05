#include "server/catalogue/db.h"

#include "sys/log.h"

namespace server::catalogue {

namespace {

// The table layouts as first created; later columns come from the
// migrations below, so older files gain them too.
const char createTableSQL[] = R"(CREATE TABLE IF NOT EXISTS simulations (
		"id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
		"name" TEXT UNIQUE,
		"config" TEXT,
		"created_at" DATETIME DEFAULT CURRENT_TIMESTAMP
	);)";

const char createResourcesTableSQL[] = R"(CREATE TABLE IF NOT EXISTS resources (
		"id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
		"simulation_id" INTEGER,
		"filename" TEXT,
		FOREIGN KEY(simulation_id) REFERENCES simulations(id)
	);)";

// Each fails harmlessly once its column exists, which is every start after
// the first (and always for config, which the CREATE already has).
const char* const migrations[] = {
    "ALTER TABLE simulations ADD COLUMN config TEXT",
    "ALTER TABLE simulations ADD COLUMN search_time REAL",
    "ALTER TABLE simulations ADD COLUMN total_time REAL",
};

// Resource rows are looked up by simulation (the details, the start-up
// rebuild); without this each look-up scans the whole table. Creating it is
// an optimisation only, so its outcome does not stop the start.
const char createResourcesIndexSQL[] =
    "CREATE INDEX IF NOT EXISTS resources_simulation_id ON resources(simulation_id)";

void executeOrDie(sql::Database& db, const char* statement) {
  base::Result<sql::Executed> done = db.execute(statement);
  if (!done.ok()) sys::logFatal(done.error());
}

}  // namespace

void createTables(sql::Database& db) {
  executeOrDie(db, createTableSQL);
  // Not examined: each fails harmlessly once its column exists (above).
  for (const char* migration : migrations) (void)db.execute(migration);
  executeOrDie(db, createResourcesTableSQL);
  (void)db.execute(createResourcesIndexSQL);  // an optimisation only (above)
}

sql::Database& initDBConnection(const char* path) {
  auto* db = new sql::Database(path);
  createTables(*db);
  return *db;
}

}  // namespace server::catalogue
