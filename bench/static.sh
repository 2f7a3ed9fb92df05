#!/usr/bin/env bash
# Static files: our server against nginx on the same files and the same
# cores, and against the loopback limit for large bodies, in one run.
#   1 KiB file at 1 and 64 connections, 64 KiB file at 64 (requests/s)
#   context switches per request of the 1 KiB load (perf stat)
#   1 GiB file at a few connections (MB/s), also against sendfile() over loopback
#   1 MiB ranges of the 1 GiB file (requests/s)
# Needs out/release/tarnwell, /usr/sbin/nginx, wrk, gcc, perf.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

BIG_CONNS=${BIG_CONNS:-4}
RANGE_CONNS=${RANGE_CONNS:-16}

use_fresh_tree

echo "static: files in $T/results, server on CPUs $(server_cpus), load on CPUs $(client_cpus)" >&2
head -c 1024 /dev/zero | tr '\0' 'x' >"$T/results/small.txt"
head -c 65536 /dev/zero | tr '\0' 'm' >"$T/results/medium.txt"
dd if=/dev/zero of="$T/results/big.bin" bs=1M count=1024 status=none
cat "$T/results/big.bin" >/dev/null  # into the page cache before anything is timed
gcc -O2 -pthread -o "$T/sendfile_limit" "$BENCH_DIR/sendfile_limit.c"

start_server "$T"
start_nginx "$T"

ours="http://127.0.0.1:$SERVER_PORT/results"
theirs="http://127.0.0.1:$NGINX_PORT/results"
# Both must answer the same bytes before anything is measured.
for base in "$ours" "$theirs"; do
  [[ $(curl -fsS "$base/small.txt" | wc -c) == 1024 ]] || { echo "$base/small.txt is not served" >&2; exit 1; }
  [[ $(curl -fsS -r 1048576-2097151 "$base/big.bin" | wc -c) == 1048576 ]] || { echo "$base/big.bin ranges fail" >&2; exit 1; }
done

declare -A samples failed
# measure KEY FIELD CONNS PATH [LUA]: one run against each server, in turn.
measure() {
  local key=$1 field=$2 conns=$3 path=$4 lua=${5:-}
  local side base out
  for side in server nginx; do
    [[ $side == server ]] && base=$ours || base=$theirs
    out=$(wrk_run "$conns" "$base/$path" "$lua")
    samples[$key.$side]+="$(echo "$out" | cut -d' ' -f"$field") "
    failed[$key.$side]=$(( ${failed[$key.$side]:-0} + $(echo "$out" | cut -d' ' -f3) ))
  done
}

# switches_per_request PID: context switches of the process per answered
# request over a 1 KiB load at 64 connections.
switches_per_request() {
  local pid=$1 stat=$T/perf-stat.txt out
  perf stat -x, -e context-switches -p "$pid" -o "$stat" -- sleep "$DURATION" &
  local perf_pid=$!
  out=$(wrk_run 64 "$ours/small.txt")
  wait "$perf_pid"
  awk -F, -v rps="${out%% *}" -v s="$DURATION" '$3 == "context-switches" {printf "%.3f\n", $1 / (rps * s)}' "$stat"
}

for ((i = 1; i <= REPEAT; i++)); do
  echo "static: round $i of $REPEAT" >&2
  measure small1 1 1 small.txt
  measure small64 1 64 small.txt
  measure medium64 1 64 medium.txt
  switch_samples+=" $(switches_per_request "$SERVER_PID")"
  measure big 2 "$BIG_CONNS" big.bin
  measure range 1 "$RANGE_CONNS" big.bin "$BENCH_DIR/range.lua"
  limit_samples+=" $(taskset -c "$(server_cpus),$(client_cpus)" "$T/sendfile_limit" "$T/results/big.bin" "$BIG_CONNS" "$DURATION" "$(server_cpus)" "$(client_cpus)")"
  # The server read by the limit's own readers: the two figures then differ
  # only in the sending side (wrk's per-read work costs the client CPUs more).
  readers_samples+=" $(taskset -c "$(client_cpus)" "$T/sendfile_limit" --get "$SERVER_PORT" /results/big.bin "$BIG_CONNS" "$DURATION" "$(client_cpus)")"
done

for key in "${!failed[@]}"; do
  ((failed[$key] == 0)) || echo "static: WARNING: $key had ${failed[$key]} failed requests" >&2
done

med() { fmt "$(median ${samples[$1]})"; }
limit=$(fmt "$(median $limit_samples)")
add_row "1 KiB file, 1 connection (req/s)" "$(med small1.server)" nginx "$(med small1.nginx)" 0.95
add_row "1 KiB file, 64 connections (req/s)" "$(med small64.server)" nginx "$(med small64.nginx)" 1.4
add_row "64 KiB file, 64 connections (req/s)" "$(med medium64.server)" nginx "$(med medium64.nginx)" 1.25
add_row "context switches per request, 1 KiB file, 64 conn." "$(median $switch_samples)" "limit" 0.1 "<1.0"
add_row "1 GiB file, $BIG_CONNS connections (MB/s)" "$(med big.server)" nginx "$(med big.nginx)"
add_row "1 GiB file, $BIG_CONNS connections (MB/s)" "$(med big.server)" "loopback sendfile limit" "$limit" 0.9
add_row "1 GiB file, $BIG_CONNS connections, the limit's readers (MB/s)" "$(fmt "$(median $readers_samples)")" "loopback sendfile limit" "$limit" 0.9
add_row "1 MiB range of 1 GiB, $RANGE_CONNS connections (req/s)" "$(med range.server)" nginx "$(med range.nginx)"
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
