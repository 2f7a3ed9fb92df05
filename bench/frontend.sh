#!/usr/bin/env bash
# The catalogue page with 10,000 simulations in headless Chromium: the time to
# its first row and the time of one keystroke in the name filter (median of
# every key of "simulation_99", REPEAT page loads, and the slowest of those
# keys), against the goals of
# 300 ms and 50 ms and against the front end of an earlier commit
# (FRONTEND_REFERENCE, default b5ce99d: every row drawn at once) on the same
# data in the same run. Standalone it also writes its table into the
# "Front end" section of bench/RESULTS.md.
# Needs out/release/tarnwell (built when missing), sqlite3, node with tests/browser's packages, chromium.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

RUNS=${FRONTEND_RUNS:-10000}
REFERENCE=${FRONTEND_REFERENCE:-b5ce99d}

[[ -d "$REPO_DIR/tests/browser/node_modules/playwright-core" ]] || npm ci --prefix "$REPO_DIR/tests/browser" --no-audit --no-fund
if [[ ! -x "$SERVER_BIN" ]]; then
  cmake -S "$REPO_DIR" -B "$REPO_DIR/out/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWELL_TESTS=OFF >/dev/null
  cmake --build "$REPO_DIR/out/release" --target tarnwell
fi

use_fresh_tree
echo "frontend: tree in $T, $RUNS simulations" >&2

# Three patterns, a few settings and times, as a sweep of runs would leave.
sqlite3 "$T/server/tarnwell.db" <<SQL
CREATE TABLE simulations ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "name" TEXT UNIQUE, "config" TEXT,
  "created_at" DATETIME DEFAULT CURRENT_TIMESTAMP, search_time REAL, total_time REAL);
CREATE TABLE resources ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "simulation_id" INTEGER, "filename" TEXT,
  FOREIGN KEY(simulation_id) REFERENCES simulations(id));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $RUNS)
INSERT INTO simulations(name, config, search_time, total_time)
SELECT 'simulation_' || i,
       '{"search":{"' || CASE i % 3 WHEN 0 THEN 'spiral' WHEN 1 THEN 'lawnmower' ELSE 'levy' END
       || '":{"step":' || (i % 7) * 0.5 || '}},"drones":' || (1 + i % 8) || ',"world":{"width":200,"targets":25}}',
       (i % 97) * 0.25, 60 + (i % 89) * 0.5
FROM n;
SQL

measure() { # measure BUILD_DIR -> "first key" medians
  rm -rf "$T/build" && cp -r "$1" "$T/build"
  start_server "$T"
  node "$BENCH_DIR/frontend.mjs" "http://127.0.0.1:$SERVER_PORT" "$REPEAT"
  stop_server
}

git -C "$REPO_DIR" archive "$REFERENCE" build | tar -x -C "$T" --transform "s|^build|reference-build|"
measure "$REPO_DIR/build" >"$T/current.txt"
measure "$T/reference-build" >"$T/reference.txt"
read -r first key slowest <"$T/current.txt"
read -r ref_first ref_key ref_slowest <"$T/reference.txt"

add_row "catalogue first render, $RUNS runs (ms)" "$first" "limit (ms)" 300 "<1.0"
add_row "catalogue first render, $RUNS runs (ms)" "$first" "front end at $REFERENCE" "$ref_first"
add_row "one filter keystroke, $RUNS runs (ms)" "$key" "limit (ms)" 50 "<1.0"
add_row "one filter keystroke, $RUNS runs (ms)" "$key" "front end at $REFERENCE" "$ref_key"
add_row "slowest filter keystroke, $RUNS runs (ms)" "$slowest" "limit (ms)" 50 "<1.0"
add_row "slowest filter keystroke, $RUNS runs (ms)" "$slowest" "front end at $REFERENCE" "$ref_slowest"

if [[ -z "${BENCH_QUIET_TABLE:-}" ]]; then
  table=$(print_table "$ROWS_FILE")
  echo "$table"
  results="$REPO_DIR/bench/RESULTS.md"
  section=$(printf '## Front end\n\n- date: %s\n- command: `bench/frontend.sh` (median of REPEAT=%s page loads; Chromium %s)\n- commit: %s\n\n%s\n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$REPEAT" "$(chromium --version 2>/dev/null | awk '{print $2}')" \
    "$(git -C "$REPO_DIR" rev-parse --short HEAD)" "$table")
  # Replace an earlier front-end section, keep everything else.
  kept=""
  [[ -f "$results" ]] && kept=$(awk '/^## Front end$/ {skip = 1; next} skip && /^## / {skip = 0} !skip' "$results")
  { [[ -n "$kept" ]] && printf '%s\n\n' "$kept"; echo "$section"; } >"$results.new"
  mv "$results.new" "$results"
fi
