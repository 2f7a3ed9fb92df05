#!/usr/bin/env bash
# Where the time goes for 1 KiB files at 64 connections: for our server and
# for nginx (same cores), the CPU time and context switches per request
# (perf stat), then a call-graph profile of our server (perf record -g) with
# its hottest symbols.
# usage: bench/profile_static.sh [SECONDS]   (perf data kept in $PERF_OUT)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

RECORD=${1:-5}
OUT=${PERF_OUT:-${TMPDIR:-/tmp}/tarnwell-static.perf}

use_fresh_tree
head -c 1024 /dev/zero | tr '\0' 'x' >"$T/results/small.txt"
start_server "$T"
start_nginx "$T"

# load URL PIDS: wrk for RECORD+2 s, perf stat over RECORD s of it; prints
# requests/s, CPU microseconds per request, context switches per request.
load() {
  local url=$1 pids=$2
  taskset -c "$(client_cpus)" wrk -t "$(client_core_count)" -c 64 -d "$((RECORD + 2))s" "$url" >"$T/wrk.txt" &
  local wrk_pid=$!
  sleep 1
  perf stat -x, -e task-clock,context-switches -p "$pids" -o "$T/stat.txt" -- sleep "$RECORD"
  wait "$wrk_pid"
  local rps; rps=$(awk '/Requests\/sec/ {print $2}' "$T/wrk.txt")
  awk -F, -v rps="$rps" -v s="$RECORD" '
    $3 == "task-clock" {cpu_ms = $1}
    $3 == "context-switches" {cs = $1}
    END {printf "%8.0f req/s  %6.2f CPU us/request  %5.2f context switches/request\n", rps, cpu_ms * 1000 / (rps * s), cs / (rps * s)}' "$T/stat.txt"
}

echo "== 1 KiB file, 64 connections, server on CPUs $(server_cpus)"
printf 'server: '; load "http://127.0.0.1:$SERVER_PORT/results/small.txt" "$SERVER_PID"
printf 'nginx:  '; load "http://127.0.0.1:$NGINX_PORT/results/small.txt" "$(pgrep -d, -P "$NGINX_PID")"

taskset -c "$(client_cpus)" wrk -t "$(client_core_count)" -c 64 -d "$((RECORD + 2))s" \
  "http://127.0.0.1:$SERVER_PORT/results/small.txt" >/dev/null &
wrk_pid=$!
sleep 1
perf record -q -g -F 999 -p "$SERVER_PID" -o "$OUT" -- sleep "$RECORD" 2>/dev/null
wait "$wrk_pid"
print_profile "$OUT"
