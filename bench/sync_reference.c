// The start-up pass done plainly, as a reference for the sync benchmark:
// walk the results root in name order and, for each directory, find or
// insert its simulation row, delete its resource rows and insert one row
// per file, all in one transaction, through the same SQLite library with
// the same open flags, connection settings and tables (the server's index
// on resources(simulation_id) included).
//
// usage: sync_reference DB RESULTS_ROOT
// Prints the seconds taken, from opening the database to the commit.
#define _GNU_SOURCE
#include <dirent.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

static sqlite3* db;

static void fail(const char* what) {
  fprintf(stderr, "sync_reference: %s: %s\n", what, sqlite3_errmsg(db));
  exit(1);
}

static void exec(const char* sql, int must) {
  if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK && must) fail(sql);
}

static sqlite3_stmt* prepare(const char* sql) {
  sqlite3_stmt* stmt;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) fail(sql);
  return stmt;
}

static int by_name(const struct dirent** a, const struct dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }
static int not_dots(const struct dirent* e) { return strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0; }

// Directory or not, from the listing, else from the entry itself (links not followed).
static int is_dir(const char* parent, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  char path[8192];
  if (snprintf(path, sizeof path, "%s/%s", parent, e->d_name) >= (int)sizeof path) return 0;
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DB RESULTS_ROOT\n", argv[0]);
    return 2;
  }
  const char* root = argv[2];
  double start = now();
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(argv[1], &db, flags, NULL) != SQLITE_OK) fail("open");
  exec("PRAGMA busy_timeout = 5000;", 1);
  exec("PRAGMA locking_mode = NORMAL;", 1);
  exec("PRAGMA synchronous = NORMAL;", 1);
  exec("CREATE TABLE IF NOT EXISTS simulations (\n"
       "\t\t\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
       "\t\t\"name\" TEXT UNIQUE,\n"
       "\t\t\"config\" TEXT,\n"
       "\t\t\"created_at\" DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       "\t);", 1);
  exec("ALTER TABLE simulations ADD COLUMN config TEXT", 0);
  exec("ALTER TABLE simulations ADD COLUMN search_time REAL", 0);
  exec("ALTER TABLE simulations ADD COLUMN total_time REAL", 0);
  exec("CREATE TABLE IF NOT EXISTS resources (\n"
       "\t\t\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
       "\t\t\"simulation_id\" INTEGER,\n"
       "\t\t\"filename\" TEXT,\n"
       "\t\tFOREIGN KEY(simulation_id) REFERENCES simulations(id)\n"
       "\t);", 1);
  exec("CREATE INDEX IF NOT EXISTS resources_simulation_id ON resources(simulation_id)", 0);

  sqlite3_stmt* find = prepare("SELECT id FROM simulations WHERE name = ?");
  sqlite3_stmt* add_sim = prepare("INSERT INTO simulations(name) VALUES(?)");
  sqlite3_stmt* clear = prepare("DELETE FROM resources WHERE simulation_id = ?");
  sqlite3_stmt* add_res = prepare("INSERT INTO resources(simulation_id, filename) VALUES(?, ?)");

  struct dirent** entries;
  int n = scandir(root, &entries, not_dots, by_name);
  if (n < 0) {
    perror(root);
    return 1;
  }
  exec("BEGIN", 1);
  for (int i = 0; i < n; i++) {
    const char* name = entries[i]->d_name;
    if (!is_dir(root, entries[i])) continue;
    sqlite3_bind_text(find, 1, name, -1, SQLITE_STATIC);
    sqlite3_int64 id;
    if (sqlite3_step(find) == SQLITE_ROW) {
      id = sqlite3_column_int64(find, 0);
    } else {
      sqlite3_bind_text(add_sim, 1, name, -1, SQLITE_STATIC);
      if (sqlite3_step(add_sim) != SQLITE_DONE) fail("insert simulation");
      sqlite3_reset(add_sim);
      id = sqlite3_last_insert_rowid(db);
    }
    sqlite3_reset(find);

    char dir[8192];
    if (snprintf(dir, sizeof dir, "%s/%s", root, name) >= (int)sizeof dir) continue;
    struct dirent** files;
    int m = scandir(dir, &files, not_dots, by_name);
    if (m < 0) continue;
    sqlite3_bind_int64(clear, 1, id);
    sqlite3_step(clear);
    sqlite3_reset(clear);
    for (int j = 0; j < m; j++) {
      // The tree holds no AVI videos, so every stored name is the file's own
      // and each is distinct within its directory.
      if (!is_dir(dir, files[j])) {
        sqlite3_bind_int64(add_res, 1, id);
        sqlite3_bind_text(add_res, 2, files[j]->d_name, -1, SQLITE_STATIC);
        if (sqlite3_step(add_res) != SQLITE_DONE) fail("insert resource");
        sqlite3_reset(add_res);
      }
      free(files[j]);
    }
    free(files);
  }
  exec("COMMIT", 1);
  for (int i = 0; i < n; i++) free(entries[i]);
  free(entries);
  sqlite3_finalize(find);
  sqlite3_finalize(add_sim);
  sqlite3_finalize(clear);
  sqlite3_finalize(add_res);
  sqlite3_close(db);
  printf("%.4f\n", now() - start);
  return 0;
}
