#!/usr/bin/env bash
# Static files: our server against nginx on the same files and the same
# cores, and against the loopback limit for large bodies, in one run.
#   1 KiB file at 1 and 64 connections (requests/s)
#   1 GiB file at a few connections (MB/s), also against sendfile() over loopback
#   1 MiB ranges of the 1 GiB file (requests/s)
# Needs out/release/tarnwell, /usr/sbin/nginx, wrk, gcc.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

BIG_CONNS=${BIG_CONNS:-4}
RANGE_CONNS=${RANGE_CONNS:-16}

T=$(make_tree)
cleanup() {
  stop_server
  stop_nginx
  rm -rf "$T"
}
trap cleanup EXIT

echo "static: files in $T/results, server on CPUs $(server_cpus), load on CPUs $(client_cpus)" >&2
head -c 1024 /dev/zero | tr '\0' 'x' >"$T/results/small.txt"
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

for ((i = 1; i <= REPEAT; i++)); do
  echo "static: round $i of $REPEAT" >&2
  measure small1 1 1 small.txt
  measure small64 1 64 small.txt
  measure big 2 "$BIG_CONNS" big.bin
  measure range 1 "$RANGE_CONNS" big.bin "$BENCH_DIR/range.lua"
  limit_samples+=" $(taskset -c "$(server_cpus),$(client_cpus)" "$T/sendfile_limit" "$T/results/big.bin" "$BIG_CONNS" "$DURATION" "$(server_cpus)" "$(client_cpus)")"
done

for key in "${!failed[@]}"; do
  ((failed[$key] == 0)) || echo "static: WARNING: $key had ${failed[$key]} failed requests" >&2
done

med() { fmt "$(median ${samples[$1]})"; }
limit=$(fmt "$(median $limit_samples)")
add_row "1 KiB file, 1 connection (req/s)" "$(med small1.server)" nginx "$(med small1.nginx)"
add_row "1 KiB file, 64 connections (req/s)" "$(med small64.server)" nginx "$(med small64.nginx)" 1.0
add_row "1 GiB file, $BIG_CONNS connections (MB/s)" "$(med big.server)" nginx "$(med big.nginx)"
add_row "1 GiB file, $BIG_CONNS connections (MB/s)" "$(med big.server)" "loopback sendfile limit" "$limit" 0.9
add_row "1 MiB range of 1 GiB, $RANGE_CONNS connections (req/s)" "$(med range.server)" nginx "$(med range.nginx)"
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
