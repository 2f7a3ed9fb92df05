#!/usr/bin/env bash
# Where the time goes in one 1 GiB upload (curl -F): the CPU time of the
# server and of curl beside the upload's wall time (perf stat), and a
# call-graph profile of the server during a second upload (perf record -g)
# with its hottest symbols.
# usage: bench/profile_upload.sh   (perf data kept in $PERF_OUT)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

OUT=${PERF_OUT:-${TMPDIR:-/tmp}/tarnwell-upload.perf}
MIB_COUNT=1024

use_fresh_tree
head -c $((MIB_COUNT * MIB)) /dev/urandom >"$T/big.bin"
start_server "$T"
base="http://127.0.0.1:$SERVER_PORT"
curl -fsS -o /dev/null -d '{"search":{"spiral":{}}}' "$base/api/simulations/create"

# upload [PREFIX...]: one upload, the command run under PREFIX; prints its seconds.
upload() {
  "$@" taskset -c "$(client_cpus)" curl -fsS -o /dev/null -w '%{time_total}' \
    -F "file=@$T/big.bin;filename=big.bin" "$base/api/simulations/1/upload"
}

# CPU seconds of a process so far (user + system, from /proc).
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }

# As in upload.sh, each upload starts right after a 1 GiB file that dd wrote
# is removed, and with no dirty pages of earlier ones left.
fresh_pages() {
  rm -f "$T/results/simulation_1/big.bin"
  dd if="$T/big.bin" of="$T/ballast.bin" bs=1M status=none
  sync
  rm -f "$T/ballast.bin"
}

upload >/dev/null  # the first large write of the tree pays for page-cache growth
fresh_pages
before=$(cpu_seconds "$SERVER_PID")
upload /usr/bin/time -f '%U %S' -o "$T/curl.time" >"$T/took"
after=$(cpu_seconds "$SERVER_PID")
awk -v took="$(cat "$T/took")" -v a="$before" -v b="$after" -v mib="$MIB_COUNT" '
  NR == 1 {printf "upload: %.0f MB/s, %.2f s; CPU seconds: server %.2f, curl %.2f (user %.2f, system %.2f)\n",
           mib * 1048576 / took / 1e6, took, b - a, $1 + $2, $1, $2}' "$T/curl.time"

fresh_pages
upload >/dev/null &
up_pid=$!
perf record -q -g -F 999 -p "$SERVER_PID" -o "$OUT" -- sleep 0.5 2>/dev/null
wait "$up_pid"
print_profile "$OUT"
