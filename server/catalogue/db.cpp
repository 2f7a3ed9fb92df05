#include "server/catalogue/db.h"

#include "server/catalogue/metric_blocks.h"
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

// A run's records, in tables of their own keyed by the simulation's id:
// metric points (one per key and step, so a point sent again replaces
// itself), a summary per key kept with them, tags, a note and a status.
const char* const createRecordTablesSQL[] = {
    R"(CREATE TABLE IF NOT EXISTS run_metric_points (
		"simulation_id" INTEGER NOT NULL,
		"key" TEXT NOT NULL,
		"step" INTEGER NOT NULL,
		"value" REAL NOT NULL,
		"wall_time" REAL NOT NULL,
		PRIMARY KEY (simulation_id, key, step)
	) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS run_metric_summaries (
		"simulation_id" INTEGER NOT NULL,
		"key" TEXT NOT NULL,
		"count" INTEGER NOT NULL,
		"first_step" INTEGER NOT NULL,
		"last_step" INTEGER NOT NULL,
		"min" REAL NOT NULL,
		"max" REAL NOT NULL,
		"last" REAL NOT NULL,
		PRIMARY KEY (simulation_id, key)
	) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS run_tags (
		"simulation_id" INTEGER NOT NULL,
		"tag" TEXT NOT NULL,
		PRIMARY KEY (simulation_id, tag)
	) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS run_notes (
		"simulation_id" INTEGER NOT NULL PRIMARY KEY,
		"note" TEXT NOT NULL,
		"updated_at" TEXT NOT NULL
	))",
    R"(CREATE TABLE IF NOT EXISTS run_status (
		"simulation_id" INTEGER NOT NULL PRIMARY KEY,
		"state" TEXT,
		"started_at" TEXT,
		"ended_at" TEXT,
		"host" TEXT,
		"command" TEXT,
		"commit_id" TEXT,
		"message" TEXT
	))",
};

// Per run, key, width and block of steps: the points' count and extremes
// (metric_blocks.h), which follow from the points.
const char createMetricBlocksSQL[] = R"(CREATE TABLE IF NOT EXISTS run_metric_blocks (
		"simulation_id" INTEGER NOT NULL,
		"key" TEXT NOT NULL,
		"width" INTEGER NOT NULL,
		"block" INTEGER NOT NULL,
		"count" INTEGER NOT NULL,
		"min_step" INTEGER NOT NULL,
		"min_value" REAL NOT NULL,
		"max_step" INTEGER NOT NULL,
		"max_value" REAL NOT NULL,
		PRIMARY KEY (simulation_id, key, width, block)
	) WITHOUT ROWID)";

void executeOrDie(sql::Database& db, const char* statement) {
  base::Result<sql::Executed> done = db.execute(statement);
  if (!done.ok()) sys::logFatal(done.error());
}

void orDie(const base::Status& done) {
  if (!done.ok()) sys::logFatal(done.error());
}

void executeOrDie(sql::Session& s, const char* statement) {
  base::Result<sql::Executed> done = s.execute(statement);
  if (!done.ok()) sys::logFatal(done.error());
}

bool hasMetricBlocksTable(sql::Session& s) {
  int64_t tables = 0;
  base::Result<sql::Found> found = s.queryRow(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'run_metric_blocks'", {}, {&tables});
  if (!found.ok()) sys::logFatal(found.error());
  return tables > 0;
}

// A store whose points were written before blocks were kept gets its blocks
// built from them, in the transaction that adds their table: no start finds
// the table without the blocks of every stored point. Once it is there, a
// start takes no write lock for it (another process may be reading).
void createMetricBlocks(sql::Database& db) {
  sql::Session s = db.session();
  if (hasMetricBlocksTable(s)) return;
  executeOrDie(s, "BEGIN IMMEDIATE");
  bool madeMeanwhile = hasMetricBlocksTable(s);  // by another process starting on the same file
  executeOrDie(s, createMetricBlocksSQL);
  if (!madeMeanwhile) orDie(buildAllBlocks(s));
  executeOrDie(s, "COMMIT");
}

}  // namespace

void createTables(sql::Database& db) {
  executeOrDie(db, createTableSQL);
  // Not examined: each fails harmlessly once its column exists (above).
  for (const char* migration : migrations) (void)db.execute(migration);
  executeOrDie(db, createResourcesTableSQL);
  (void)db.execute(createResourcesIndexSQL);  // an optimisation only (above)
  for (const char* statement : createRecordTablesSQL) executeOrDie(db, statement);
  createMetricBlocks(db);
}

sql::Database& initDBConnection(const char* path) {
  auto* db = new sql::Database(path);
  createTables(*db);
  return *db;
}

}  // namespace server::catalogue
