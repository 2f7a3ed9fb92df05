#!/usr/bin/env bash
# Where the time goes for the details (GET /api/simulations/ID over 1,000
# simulations of ten files, bench/details.lua) at 1 and 64 connections: the
# CPU time and context switches per request of our server (perf stat) beside
# the same look-ups straight on SQLite (bench/api_reference.cpp, CPU time
# per look-up), then a call-graph profile of the server (perf record -g) at
# each load with its hottest symbols.
# usage: bench/profile_details.sh [SECONDS]   (perf data kept in $PERF_OUT.1 and .64)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

RECORD=${1:-5}
OUT=${PERF_OUT:-${TMPDIR:-/tmp}/tarnwell-details.perf}
SIZE=1000

T=$(make_tree)
cleanup() { stop_server; rm -rf "$T"; }
trap cleanup EXIT
g++ -O2 -std=c++20 -pthread -o "$T/api_reference" "$BENCH_DIR/api_reference.cpp" -lsqlite3
make_catalogue "$T/server/tarnwell.db" "$SIZE"
fill_results "$T/tree" "$SIZE"
start_server "$T"
# As in api.sh: the tree goes into place after the start-up pass.
rmdir "$T/results" && mv "$T/tree" "$T/results"

# wrk_details CONNS SECONDS: the details load in the background; sets WRK_PID.
wrk_details() {
  local combined; combined=$(mktemp --suffix=.lua)
  cat "$BENCH_DIR/threads.lua" "$BENCH_DIR/details.lua" >"$combined"
  local threads; threads=$(client_core_count)
  (($1 < threads)) && threads=$1
  taskset -c "$(client_cpus)" wrk -t "$threads" -c "$1" -d "$2s" -s "$combined" \
    "http://127.0.0.1:$SERVER_PORT" -- "$SIZE" >"$T/wrk.txt" &
  WRK_PID=$!
}

# per_op STATFILE RATE: CPU microseconds and context switches per operation.
per_op() {
  awk -F, -v rate="$2" -v s="$RECORD" '
    $3 == "task-clock" {cpu_ms = $1}
    $3 == "context-switches" {cs = $1}
    END {printf "%8.0f /s  %6.2f CPU us each  %5.2f context switches each\n", rate, cpu_ms * 1000 / (rate * s), cs / (rate * s)}' "$1"
}

for conns in 1 64; do
  echo "== details, $conns connection(s), server on CPUs $(server_cpus)"
  wrk_details "$conns" "$((RECORD + 2))"
  sleep 1
  perf stat -x, -e task-clock,context-switches -p "$SERVER_PID" -o "$T/stat.txt" -- sleep "$RECORD"
  wait "$WRK_PID"
  printf 'server:    '; per_op "$T/stat.txt" "$(awk '/Requests\/sec/ {print $2}' "$T/wrk.txt")"

  threads=1; ((conns == 1)) || threads=$(server_core_count)
  perf stat -x, -e task-clock,context-switches -o "$T/stat.txt" -- \
    taskset -c "$(server_cpus)" "$T/api_reference" details "$T/server/tarnwell.db" "$T/results" \
    "$threads" "$RECORD" "$SIZE" >"$T/reference.txt"
  printf 'reference: '; per_op "$T/stat.txt" "$(cut -d' ' -f1 "$T/reference.txt")"

  wrk_details "$conns" "$((RECORD + 2))"
  sleep 1
  perf record -q -g -F 999 -p "$SERVER_PID" -o "$OUT.$conns" -- sleep "$RECORD" 2>/dev/null
  wait "$WRK_PID"
  report() {
    perf report -i "$OUT.$conns" "$@" --sort symbol --stdio -g none 2>/dev/null | grep -E '^ +[0-9]' |
      cut -c1-110 | sed 's/ *$//' | head -30 || true
  }
  echo "== server, $conns connection(s), self time"
  report --no-children
  echo "== server, $conns connection(s), with children"
  report --children
done
