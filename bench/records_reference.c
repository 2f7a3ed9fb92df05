/* The store work of the run-record routes without any HTTP, as the
 * reference of bench/records.sh: the same tables, through the same SQLite
 * library and connection settings.
 *
 * usage: records_reference ingest DB THREADS SECONDS BATCH
 *          batches of BATCH points into run 1 under one key per thread,
 *          each batch one transaction (BEGIN IMMEDIATE ... COMMIT) of
 *          INSERTs into run_metric_points, batches one at a time (a single
 *          writer, as SQLite allows); prints points per second.
 *        records_reference scan DB RUNS SECONDS KEY
 *          reads every point of KEY of runs 1..RUNS in step order, as a
 *          series does before it keeps its buckets; prints scans per second.
 */
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *db_path;
static double seconds;
static int batch_points;
static atomic_long points_done;
static pthread_mutex_t writer = PTHREAD_MUTEX_INITIALIZER;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static sqlite3 *open_db(void) {
  sqlite3 *db = NULL;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, NULL) !=
      SQLITE_OK) {
    fprintf(stderr, "records_reference: open %s: %s\n", db_path, sqlite3_errmsg(db));
    exit(1);
  }
  const char *settings[] = {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                            "PRAGMA synchronous = NORMAL;"};
  for (size_t i = 0; i < sizeof settings / sizeof *settings; ++i) sqlite3_exec(db, settings[i], NULL, NULL, NULL);
  return db;
}

static void must(sqlite3 *db, int rc, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "records_reference: %s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

static void *ingest(void *arg) {
  long thread = (long)(intptr_t)arg;
  sqlite3 *db = open_db();
  sqlite3_stmt *insert;
  must(db,
       sqlite3_prepare_v2(db,
                          "INSERT INTO run_metric_points(simulation_id, key, step, value, wall_time) "
                          "VALUES(1, ?, ?, ?, ?) ON CONFLICT(simulation_id, key, step) "
                          "DO UPDATE SET value = excluded.value, wall_time = excluded.wall_time",
                          -1, &insert, NULL),
       "prepare");
  char key[32];
  snprintf(key, sizeof key, "reference_%ld", thread);
  double end = now() + seconds;
  int64_t step = 0;
  while (now() < end) {
    pthread_mutex_lock(&writer);
    must(db, sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL), "begin");
    for (int i = 0; i < batch_points; ++i, ++step) {
      sqlite3_bind_text(insert, 1, key, -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, step);
      sqlite3_bind_double(insert, 3, (double)(step % 1000) / 7.0);
      sqlite3_bind_double(insert, 4, 1798761600.0 + (double)step);
      must(db, sqlite3_step(insert), "insert");
      sqlite3_reset(insert);
    }
    must(db, sqlite3_exec(db, "COMMIT", NULL, NULL, NULL), "commit");
    pthread_mutex_unlock(&writer);
    atomic_fetch_add(&points_done, batch_points);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return NULL;
}

static double scan(int runs, const char *key) {
  sqlite3 *db = open_db();
  sqlite3_stmt *rows;
  must(db,
       sqlite3_prepare_v2(db,
                          "SELECT step, value FROM run_metric_points WHERE simulation_id = ? AND key = ? "
                          "ORDER BY step",
                          -1, &rows, NULL),
       "prepare");
  double start = now(), checksum = 0;
  long scans = 0;
  while (now() < start + seconds) {
    for (int run = 1; run <= runs; ++run) {
      sqlite3_bind_int(rows, 1, run);
      sqlite3_bind_text(rows, 2, key, -1, SQLITE_STATIC);
      while (sqlite3_step(rows) == SQLITE_ROW)
        checksum += (double)sqlite3_column_int64(rows, 0) + sqlite3_column_double(rows, 1);
      sqlite3_reset(rows);
    }
    ++scans;
  }
  double rate = (double)scans / (now() - start);
  if (checksum == 42) fprintf(stderr, "\n");  /* keeps the reads from being optimised away */
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return rate;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: records_reference ingest DB THREADS SECONDS BATCH | scan DB RUNS SECONDS KEY\n");
    return 2;
  }
  db_path = argv[2];
  seconds = atof(argv[4]);
  if (strcmp(argv[1], "scan") == 0) {
    printf("%.2f\n", scan(atoi(argv[3]), argv[5]));
    return 0;
  }
  int threads = atoi(argv[3]);
  batch_points = atoi(argv[5]);
  pthread_t ids[256];
  double start = now();
  for (long i = 0; i < threads && i < 256; ++i) pthread_create(&ids[i], NULL, ingest, (void *)(intptr_t)i);
  for (long i = 0; i < threads && i < 256; ++i) pthread_join(ids[i], NULL);
  printf("%.0f\n", (double)atomic_load(&points_done) / (now() - start));
  return 0;
}
