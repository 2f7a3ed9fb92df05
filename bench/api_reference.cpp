// The database work of two API calls without any HTTP, as a reference for
// the API benchmark: the same SQL statements through the same SQLite
// library with the same open flags and connection settings, one connection
// and one set of prepared statements per thread.
//
// usage: api_reference details DB RESULTS_ROOT THREADS SECONDS MAX_ID
//        api_reference create  DB RESULTS_ROOT THREADS SECONDS RUN_TAG
// Prints operations per second and the count of failed operations.
//
// details: "SELECT id, name, config, created_at, search_time, total_time
//   FROM simulations WHERE id = ?" with a random id bound as text, then
//   "SELECT filename FROM resources WHERE simulation_id = ?" and a stat() of
//   each file.
// create: the duplicate look-up by config, COUNT(*), the free-name look-up,
//   the INSERT and a mkdir, one creation at a time (as any creator must, or
//   two could pick the same name), each configuration text unique.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

struct Options {
  std::string mode, db, root, tag;
  int threads = 1;
  double seconds = 3;
  int64_t maxId = 1;
};

std::atomic<bool> stop{false};
std::atomic<uint64_t> done{0}, failed{0};
std::mutex creationMutex;

sqlite3* openConnection(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "api_reference: open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  for (const char* setting :
       {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;", "PRAGMA synchronous = NORMAL;"}) {
    if (sqlite3_exec(db, setting, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "api_reference: %s: %s\n", setting, sqlite3_errmsg(db));
      std::exit(1);
    }
  }
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "api_reference: prepare %s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
  return stmt;
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* stmt, int col) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return p ? std::string(p, size_t(sqlite3_column_bytes(stmt, col))) : std::string();
}

// One details look-up; false when the simulation is missing or a step fails.
bool details(sqlite3_stmt* sim, sqlite3_stmt* res, const std::string& root, const std::string& idStr) {
  sqlite3_reset(sim);
  bindText(sim, 1, idStr);
  if (sqlite3_step(sim) != SQLITE_ROW) return false;
  int64_t id = sqlite3_column_int64(sim, 0);
  std::string name = columnText(sim, 1);
  std::string config = columnText(sim, 2), createdAt = columnText(sim, 3);
  double searchTime = sqlite3_column_double(sim, 4), totalTime = sqlite3_column_double(sim, 5);
  (void)searchTime, (void)totalTime;
  sqlite3_reset(sim);

  sqlite3_reset(res);
  sqlite3_bind_int64(res, 1, id);
  int64_t total = 0;
  std::vector<std::string> names;
  while (sqlite3_step(res) == SQLITE_ROW) {
    names.push_back(columnText(res, 0));
    std::string path = root + "/" + name + "/" + names.back();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) total += st.st_size;
  }
  sqlite3_reset(res);
  return true;
}

void detailsThread(const Options& o, unsigned seed) {
  sqlite3* db = openConnection(o.db);
  sqlite3_stmt* sim =
      prepare(db, "SELECT id, name, config, created_at, search_time, total_time FROM simulations WHERE id = ?");
  sqlite3_stmt* res = prepare(db, "SELECT filename FROM resources WHERE simulation_id = ?");
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> pick(1, o.maxId);
  while (!stop.load(std::memory_order_relaxed)) {
    if (details(sim, res, o.root, std::to_string(pick(rng))))
      done.fetch_add(1, std::memory_order_relaxed);
    else
      failed.fetch_add(1, std::memory_order_relaxed);
  }
  sqlite3_finalize(sim);
  sqlite3_finalize(res);
  sqlite3_close(db);
}

struct CreateStatements {
  sqlite3_stmt* byConfig;
  sqlite3_stmt* count;
  sqlite3_stmt* byName;
  sqlite3_stmt* insert;
};

// True when a row is found; the statement is reset either way.
bool stepFinds(sqlite3_stmt* stmt) {
  bool found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_reset(stmt);
  return found;
}

bool create(const CreateStatements& s, sqlite3* db, const std::string& root, const std::string& config) {
  std::lock_guard lock(creationMutex);
  bindText(s.byConfig, 1, config);
  if (stepFinds(s.byConfig)) return true;
  int64_t count = 0;
  if (sqlite3_step(s.count) == SQLITE_ROW) count = sqlite3_column_int64(s.count, 0);
  sqlite3_reset(s.count);
  std::string name;
  for (;; ++count) {
    name = "simulation_" + std::to_string(count + 1);
    bindText(s.byName, 1, name);
    if (!stepFinds(s.byName)) break;
  }
  bindText(s.insert, 1, name);
  bindText(s.insert, 2, config);
  int rc = sqlite3_step(s.insert);
  sqlite3_reset(s.insert);
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "api_reference: insert: %s\n", sqlite3_errmsg(db));
    return false;
  }
  (void)sqlite3_last_insert_rowid(db);
  ::mkdir((root + "/" + name).c_str(), 0755);
  return true;
}

// The same shape of configuration as bench/create.lua posts.
std::string configText(const std::string& tag, int thread, uint64_t n) {
  return "{\"search\":{\"spiral\":{\"step\":1.5,\"turns\":12}},\"robot\":{\"speed\":1.5,\"sensor_range\":3},"
         "\"world\":{\"width\":200,\"height\":200,\"targets\":25},\"run\":\"ref-" +
         tag + "-" + std::to_string(thread) + "-" + std::to_string(n) + "\"}";
}

void createThread(const Options& o, int thread) {
  sqlite3* db = openConnection(o.db);
  CreateStatements s{prepare(db, "SELECT id, name FROM simulations WHERE config = ?"),
                     prepare(db, "SELECT COUNT(*) FROM simulations"),
                     prepare(db, "SELECT id FROM simulations WHERE name = ?"),
                     prepare(db, "INSERT INTO simulations(name, config) VALUES(?, ?)")};
  for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
    if (create(s, db, o.root, configText(o.tag, thread, n)))
      done.fetch_add(1, std::memory_order_relaxed);
    else
      failed.fetch_add(1, std::memory_order_relaxed);
  }
  for (sqlite3_stmt* stmt : {s.byConfig, s.count, s.byName, s.insert}) sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || (std::strcmp(argv[1], "details") != 0 && std::strcmp(argv[1], "create") != 0)) {
    std::fprintf(stderr, "usage: %s details|create DB RESULTS_ROOT THREADS SECONDS MAX_ID|RUN_TAG\n", argv[0]);
    return 2;
  }
  Options o;
  o.mode = argv[1];
  o.db = argv[2];
  o.root = argv[3];
  o.threads = std::max(1, std::atoi(argv[4]));
  o.seconds = std::atof(argv[5]);
  if (o.mode == "details")
    o.maxId = std::max<int64_t>(1, std::atoll(argv[6]));
  else
    o.tag = argv[6];

  // Memory statistics off, before SQLite initialises, as the server does.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < o.threads; i++) {
    if (o.mode == "details")
      threads.emplace_back(detailsThread, std::cref(o), unsigned(i * 7919 + 1));
    else
      threads.emplace_back(createThread, std::cref(o), i);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f %llu\n", double(done.load()) / elapsed, static_cast<unsigned long long>(failed.load()));
  return 0;
}
