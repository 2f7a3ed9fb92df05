#!/usr/bin/env bash
# Live change events: 10,000 listeners on GET /api/catalogue/events and a
# burst of 10,000 changes (timing updates over 8 connections). Reports the
# server's resident memory growth with the listeners held, its peak during
# the burst, its thread count, and the time from the burst's start until
# the last listener has the last event, against the same burst with no
# listener (the reference, measured first in the same run). Loopback only;
# bench/events_listeners.c holds the listeners, bench/events_burst.py makes
# the changes.
# Needs out/release/tarnwell, gcc, curl, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

LISTENERS=${LISTENERS:-10000}
CHANGES=${CHANGES:-10000}
BURST_CONNECTIONS=8

use_fresh_tree
prlimit --pid $$ --nofile=120000:120000 2>/dev/null || true
gcc -O2 -o "$T/events_listeners" "$BENCH_DIR/events_listeners.c"

status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mib() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (a - b) / 1024}'; }

start_server "$T"
created=$(curl -sS -X POST --data '{"search": {"spiral": 1}}' "http://127.0.0.1:$SERVER_PORT/api/simulations/create")
sim_id=$(sed 's/.*"id":\([0-9]*\).*/\1/' <<<"$created")
burst() { taskset -c "$(client_cpus)" python3 "$BENCH_DIR/events_burst.py" "$SERVER_PORT" "$sim_id" "$CHANGES" "$BURST_CONNECTIONS"; }

# The reference: the same burst with nobody listening.
read -r ref_start ref_end < <(burst)
alone=$(awk -v a="$ref_start" -v b="$ref_end" 'BEGIN {printf "%.2f", b - a}')

rss_before=$(status_kib "$SERVER_PID" VmRSS)
threads_before=$(status_kib "$SERVER_PID" Threads)
# One listener process per client core, each holding its share.
procs=$(client_core_count)
((procs > 8)) && procs=8
pids=()
for ((i = 0; i < procs; i++)); do
  share=$((LISTENERS / procs + (i < LISTENERS % procs ? 1 : 0)))
  taskset -c "$(client_cpus)" "$T/events_listeners" "$SERVER_PORT" "$share" "$CHANGES" >"$T/listeners.$i" &
  pids+=($!)
done
for ((i = 0; i < procs; i++)); do
  until grep -q '^ready' "$T/listeners.$i" 2>/dev/null; do
    kill -0 "${pids[$i]}" 2>/dev/null || { echo "events: a listener process failed" >&2; exit 1; }
    sleep 0.05
  done
done
rss_held=$(status_kib "$SERVER_PID" VmRSS)
threads_held=$(status_kib "$SERVER_PID" Threads)

read -r burst_start burst_end < <(burst)
for pid in "${pids[@]}"; do wait "$pid"; done
rss_peak=$(status_kib "$SERVER_PID" VmHWM)
read -r last done_total closed_total < <(cat "$T"/listeners.* | awk '!/^ready/ {if ($1 > l) l = $1; d += $2; c += $3} END {printf "%.6f %d %d\n", l, d, c}')
stop_server
((done_total == LISTENERS)) || { echo "events: only $done_total of $LISTENERS listeners got the last event ($closed_total closed)" >&2; exit 1; }

fanout=$(awk -v a="$burst_start" -v b="$last" 'BEGIN {printf "%.2f", b - a}')
after=$(awk -v a="$burst_end" -v b="$last" 'BEGIN {printf "%.2f", b - a}')
burst_time=$(awk -v a="$burst_start" -v b="$burst_end" 'BEGIN {printf "%.2f", b - a}')
echo "events: listeners $LISTENERS, RSS $rss_before -> $rss_held kB held, peak $rss_peak kB; threads $threads_before -> $threads_held;" \
  "burst alone ${alone}s, with listeners ${burst_time}s, last listener has the last event ${fanout}s after the start (${after}s after the last answer)" >&2

add_row "events: 10,000 listeners have the last of 10,000 changes (s)" "$fanout" "same burst, no listener (s)" "$alone" ""
add_row "RSS growth, 10,000 event listeners (MiB)" "$(mib "$rss_held" "$rss_before")" "limit (MiB)" 20 "<1.0"
add_note "events: peak RSS during the burst (MiB), threads held" "$(mib "$rss_peak" 0)" "threads before / with listeners" "$threads_before / $threads_held" ""
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
