#!/usr/bin/env bash
# The front end in headless Chromium against the real server, three parts:
# - the catalogue with FRONTEND_RUNS (10,000) simulations: the time to its
#   first row and the time of one keystroke in the name filter (median of
#   every key of "simulation_99", REPEAT page loads, and the slowest of those
#   keys), against the goals of 300 ms and 50 ms and against the front end
#   of an earlier commit (FRONTEND_REFERENCE, default b5ce99d: every row
#   drawn at once) on the same data in the same run; those keys are typed
#   as soon as the first row shows, so the slowest keystroke is also taken
#   again once the list and the records are in;
# - the catalogue with FRONTEND_MANY_RUNS (100,000) simulations with tags
#   and three metric columns shown: the same figures against 500 ms and
#   50 ms;
# - compare of four runs with FRONTEND_POINTS (1,000,000) points each of one
#   metric: the chart drawn after the series answer arrived (<= 100 ms) and a
#   zoom to the redrawn chart with the range refetched (<= 150 ms).
# Standalone it also writes its table into the "Front end" section of
# bench/RESULTS.md.
# Needs out/release/tarnwell (built when missing), sqlite3, node with tests/browser's packages, chromium.
set -euo pipefail
# The packages come from npm, which the benchmarks' own network namespace
# (entered by lib.sh) can't reach: install them first.
here=$(cd "$(dirname "$0")" && pwd)
[[ -d "$here/../tests/browser/node_modules/playwright-core" ]] || npm ci --prefix "$here/../tests/browser" --no-audit --no-fund >&2
[[ -x "$here/lighthouse/node_modules/.bin/lighthouse" ]] || npm ci --prefix "$here/lighthouse" --no-audit --no-fund >&2
source "$here/lib.sh"

RUNS=${FRONTEND_RUNS:-10000}
MANY_RUNS=${FRONTEND_MANY_RUNS:-100000}
POINTS=${FRONTEND_POINTS:-1000000}
REFERENCE=${FRONTEND_REFERENCE:-b5ce99d}
# The metric columns the catalogue shows in the second part.
RECORD_COLUMNS='/?rcol=last:loss&rcol=max:accuracy&rcol=last:found'


if [[ ! -x "$SERVER_BIN" ]]; then
  cmake -S "$REPO_DIR" -B "$REPO_DIR/out/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWELL_TESTS=OFF >/dev/null
  cmake --build "$REPO_DIR/out/release" --target tarnwell
fi

use_fresh_tree
echo "frontend: tree in $T, $RUNS simulations" >&2

# fill_catalogue COUNT: COUNT simulations in a fresh database, three
# patterns, a few settings and times, as a sweep of runs would leave. The
# server makes its tables on the empty database; the rows go in once it
# has stopped.
fill_catalogue() {
  rm -f "$T/server/tarnwell.db"
  start_server "$T"
  stop_server
  sqlite3 "$T/server/tarnwell.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
INSERT INTO simulations(name, config, search_time, total_time)
SELECT 'simulation_' || i,
       '{"search":{"' || CASE i % 3 WHEN 0 THEN 'spiral' WHEN 1 THEN 'lawnmower' ELSE 'levy' END
       || '":{"step":' || (i % 7) * 0.5 || '}},"drones":' || (1 + i % 8) || ',"world":{"width":200,"targets":25}}',
       (i % 97) * 0.25, 60 + (i % 89) * 0.5
FROM n;
SQL
}
fill_catalogue "$RUNS"

# Lighthouse (from npm, pinned to 12.2.3 in bench/lighthouse/: later locks
# don't install here, and 13 wants a newer Node than Debian's) with its
# desktop settings, on the page at $1:
# prints "performance accessibility best_practices lcp_ms cls".
LIGHTHOUSE="$BENCH_DIR/lighthouse/node_modules/.bin/lighthouse"
lighthouse_scores() {
  CHROME_PATH=$(command -v chromium) "$LIGHTHOUSE" "$1" --preset=desktop --quiet \
    --chrome-flags="--headless=new --no-sandbox --disable-gpu" \
    --only-categories=performance,accessibility,best-practices --output=json --output-path="$T/lighthouse.json"
  python3 - "$T/lighthouse.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
score = lambda name: round(report["categories"][name]["score"] * 100)
audit = lambda name: report["audits"][name]["numericValue"]
print(score("performance"), score("accessibility"), score("best-practices"),
      round(audit("largest-contentful-paint")), round(audit("cumulative-layout-shift"), 3))
PY
}

measure() { # measure BUILD_DIR [lighthouse] -> "first key slowest" medians; with Lighthouse's figures in $T/lighthouse.txt
  rm -rf "$T/build" && cp -r "$1" "$T/build"
  start_server "$T"
  node "$BENCH_DIR/frontend.mjs" "http://127.0.0.1:$SERVER_PORT" "$REPEAT"
  [[ "${2:-}" == lighthouse ]] && lighthouse_scores "http://127.0.0.1:$SERVER_PORT/" >"$T/lighthouse.txt"
  stop_server
}

git -C "$REPO_DIR" archive "$REFERENCE" build | tar -x -C "$T" --transform "s|^build|reference-build|"
measure "$REPO_DIR/build" lighthouse >"$T/current.txt"
# The old front end's keys take seconds each: typed once.
FRONTEND_SETTLED=0 measure "$T/reference-build" >"$T/reference.txt"
read -r first key slowest settled settled_slowest <"$T/current.txt"
read -r ref_first ref_key ref_slowest _ <"$T/reference.txt"
read -r lh_performance lh_accessibility lh_practices lh_lcp lh_cls <"$T/lighthouse.txt"

echo "frontend: $MANY_RUNS simulations with records, 4 of them with $POINTS points" >&2
fill_catalogue "$MANY_RUNS"
sqlite3 "$T/server/tarnwell.db" ".parameter set @count $MANY_RUNS" ".parameter set @points $POINTS" \
  ".read $BENCH_DIR/frontend_records.sql"
rm -rf "$T/build" && cp -r "$REPO_DIR/build" "$T/build"
start_server "$T"
node "$BENCH_DIR/frontend.mjs" "http://127.0.0.1:$SERVER_PORT" "$REPEAT" "$RECORD_COLUMNS" >"$T/many.txt"
node "$BENCH_DIR/frontend_compare.mjs" "http://127.0.0.1:$SERVER_PORT" 1,2,3,4 "$REPEAT" >"$T/compare.txt"
stop_server
read -r many_first many_key many_slowest many_settled many_settled_slowest <"$T/many.txt"
read -r drawn zoom zoom_fetch <"$T/compare.txt"

add_row "catalogue first render, $RUNS runs (ms)" "$first" "limit (ms)" 300 "<1.0"
add_row "catalogue first render, $RUNS runs (ms)" "$first" "front end at $REFERENCE" "$ref_first"
add_row "one filter keystroke, $RUNS runs (ms)" "$key" "limit (ms)" 50 "<1.0"
add_row "one filter keystroke, $RUNS runs (ms)" "$key" "front end at $REFERENCE" "$ref_key"
add_row "slowest filter keystroke, $RUNS runs (ms)" "$slowest" "limit (ms)" 50 "<1.0"
add_row "slowest filter keystroke, $RUNS runs (ms)" "$slowest" "front end at $REFERENCE" "$ref_slowest"
add_row "slowest filter keystroke, $RUNS runs, list and records in (ms)" "$settled_slowest" "limit (ms)" 50 "<1.0"
add_row "Lighthouse performance (desktop), catalogue of $RUNS runs" "$lh_performance" "goal" 95 "1.0"
add_row "Lighthouse accessibility, catalogue of $RUNS runs" "$lh_accessibility" "goal" 100 "1.0"
add_row "Lighthouse best practices, catalogue of $RUNS runs" "$lh_practices" "goal" 100 "1.0"
add_note "Lighthouse largest contentful paint, catalogue of $RUNS runs (ms)" "$lh_lcp" "" "" ""
add_note "Lighthouse cumulative layout shift, catalogue of $RUNS runs" "$lh_cls" "" "" ""
add_row "catalogue first render, $MANY_RUNS runs, tags and 3 metric columns (ms)" "$many_first" "limit (ms)" 500 "<1.0"
add_row "one filter keystroke, $MANY_RUNS runs, tags and 3 metric columns (ms)" "$many_key" "limit (ms)" 50 "<1.0"
add_row "slowest filter keystroke, $MANY_RUNS runs, tags and 3 metric columns (ms)" "$many_slowest" "limit (ms)" 50 "<1.0"
add_row "one filter keystroke, $MANY_RUNS runs, list and records in (ms)" "$many_settled" "limit (ms)" 50 "<1.0"
add_row "slowest filter keystroke, $MANY_RUNS runs, list and records in (ms)" "$many_settled_slowest" "limit (ms)" 50 "<1.0"
add_row "compare of 4 x $POINTS points: chart drawn after the answer (ms)" "$drawn" "limit (ms)" 100 "<1.0"
add_row "compare of 4 x $POINTS points: zoom to the redrawn chart (ms)" "$zoom" "limit (ms)" 150 "<1.0"
add_row "compare of 4 x $POINTS points: zoom, waiting for the range (ms)" "$zoom_fetch" "whole zoom (ms)" "$zoom"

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
