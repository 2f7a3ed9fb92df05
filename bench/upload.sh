#!/usr/bin/env bash
# Uploads: one 1 GiB upload (curl -F) against dd writing the same bytes to
# the same file system, and against the same curl sending to a server that
# only reads and discards (upload_sink.c: the client's ceiling); four
# 256 MiB uploads at once; with the growth of the server's peak resident
# memory (VmHWM) over each.
# The server is started afresh for each measurement, so each peak is its own.
# Every timed write follows at once the removal of a 1 GiB file that dd
# wrote, so the server and dd take their page-cache pages from the same
# state of memory (bench/README.md: pages freed seconds earlier cost far
# more to take again).
# Needs out/release/tarnwell, curl, gcc.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

BIG_MIB=1024
SMALL_MIB=256
CONCURRENT=4

use_fresh_tree
SINK_PORT=${SINK_PORT:-8091}
SINK_PID=
trap 'stop_server; [[ -z "$SINK_PID" ]] || kill "$SINK_PID" 2>/dev/null; rm -rf "$T"' EXIT
gcc -O2 -pthread -o "$T/upload_sink" "$BENCH_DIR/upload_sink.c"
echo "upload: tree in $T, server on CPUs $(server_cpus), clients on CPUs $(client_cpus)" >&2

# Random bytes, as a video or archive would be: the form reader's boundary
# search gets no help from long runs of one byte.
head -c $((BIG_MIB * MIB)) /dev/urandom >"$T/big.bin"
head -c $((SMALL_MIB * MIB)) "$T/big.bin" >"$T/small.bin"

base="http://127.0.0.1:$SERVER_PORT"
# A server on an empty store with simulation 1 (directory simulation_1).
fresh_server() {
  stop_server
  rm -rf "$T/results" "$T/server/tarnwell.db" && mkdir "$T/results"
  start_server "$T"
  curl -fsS -o /dev/null -d '{"search":{"spiral":{}}}' "$base/api/simulations/create"
}

# upload FILE NAME [BASE]: prints the seconds taken; fails unless the answer is 200.
upload() {
  local out
  out=$(taskset -c "$(client_cpus)" curl -sS -o /dev/null -w '%{http_code} %{time_total}' \
        -F "file=@$1;filename=$2" "${3:-$base}/api/simulations/1/upload")
  [[ ${out% *} == 200 ]] || { echo "upload: $2 answered ${out% *}" >&2; return 1; }
  echo "${out#* }"
}

mb_per_s() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }
growth_mib() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (b - a) / 1024}'; }

# The client's ceiling: upload_sink reads the body in 1 MiB reads (as ours
# does) and discards it. Its low-water mark of 512 KiB wakes it once per
# half MiB received: woken for every few KiB it made curl slower.
start_sink() {
  taskset -c "$(server_cpus)" "$T/upload_sink" "$SINK_PORT" $MIB $((MIB / 2)) &
  SINK_PID=$!
  until port_in_use "$SINK_PORT"; do sleep 0.01; done
}
stop_sink() {
  kill "$SINK_PID" 2>/dev/null || true
  wait "$SINK_PID" 2>/dev/null || true
  SINK_PID=
}

# Writes an untimed 1 GiB copy, writes it back and removes it: the next
# write finds the pages it freed. (The first also pays for the page-cache
# growth of the tree that later ones don't.)
free_fresh_pages() {
  dd if="$T/big.bin" of="$T/ballast.bin" bs=1M status=none
  sync
  rm -f "$T/ballast.bin"
}

big_bytes=$((BIG_MIB * MIB))
for ((i = 1; i <= REPEAT; i++)); do
  echo "upload: round $i of $REPEAT" >&2

  fresh_server
  free_fresh_pages
  before=$(peak_rss_kib "$SERVER_PID")
  took=$(upload "$T/big.bin" big.bin)
  after=$(peak_rss_kib "$SERVER_PID")
  [[ $(stat -c %s "$T/results/simulation_1/big.bin") == "$big_bytes" ]] || { echo "upload: big.bin was not stored whole" >&2; exit 1; }
  big_samples+=" $(mb_per_s "$big_bytes" "$took")"
  big_rss+=" $(growth_mib "$before" "$after")"
  sync

  # dd: the same bytes into the same directory, through the page cache like
  # the server's writes (neither forces them to disk).
  rm -f "$T/results/simulation_1/big.bin"
  free_fresh_pages
  start=$(date +%s.%N)
  taskset -c "$(server_cpus)" dd if="$T/big.bin" of="$T/results/simulation_1/dd.bin" bs=1M status=none
  dd_samples+=" $(mb_per_s "$big_bytes" "$(seconds_since "$start")")"
  sync

  stop_server
  start_sink
  sink_samples+=" $(mb_per_s "$big_bytes" "$(upload "$T/big.bin" big.bin "http://127.0.0.1:$SINK_PORT")")"
  stop_sink

  fresh_server
  free_fresh_pages
  before=$(peak_rss_kib "$SERVER_PID")
  start=$(date +%s.%N)
  pids=()
  for ((k = 1; k <= CONCURRENT; k++)); do
    upload "$T/small.bin" "part_$k.bin" >/dev/null &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  took=$(seconds_since "$start")
  after=$(peak_rss_kib "$SERVER_PID")
  concurrent_samples+=" $(mb_per_s $((CONCURRENT * SMALL_MIB * MIB)) "$took")"
  concurrent_rss+=" $(awk -v g="$(growth_mib "$before" "$after")" -v n=$CONCURRENT 'BEGIN {printf "%.1f", g / n}')"
  stop_server
  echo "upload: round $i MB/s: server ${big_samples##* }, dd ${dd_samples##* }, curl's ceiling ${sink_samples##* }, 4 at once ${concurrent_samples##* }" >&2
done

dd_rate=$(fmt "$(median $dd_samples)")
big_rate=$(fmt "$(median $big_samples)")
add_row "upload 1 GiB, 1 client (MB/s)" "$big_rate" "dd, same file system" "$dd_rate" 0.8
add_row "upload 1 GiB, 1 client (MB/s)" "$big_rate" "curl to a discarding server" "$(fmt "$(median $sink_samples)")"
add_row "upload ${CONCURRENT} x 256 MiB at once (MB/s, all)" "$(fmt "$(median $concurrent_samples)")" "dd, same file system" "$dd_rate" 0.9
add_row "peak RSS growth, 1 GiB upload (MiB)" "$(fmt "$(median $big_rss)")" "limit (MiB)" 64 "<1.0"
add_row "peak RSS growth per concurrent upload (MiB)" "$(fmt "$(median $concurrent_rss)")" "limit (MiB)" 64 "<1.0"
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
