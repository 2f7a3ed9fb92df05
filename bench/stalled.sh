#!/usr/bin/env bash
# Stalled clients: for each kind (half-sent heads, bodies that stop, clients
# that never close, lists and archives never read, uploads that stop), 1,000 clients at once:
# the server's resident growth and added threads while they stall, and its
# resident memory 30 s after they have left, against where it started.
# bench/stalled.py is the client. Needs out/release/tarnwell, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

COUNT=1000
read -r -a KINDS <<<"${STALLED_KINDS:-head body close list archive upload}"

use_fresh_tree
mkdir -p "$T/results/run"
head -c $((16 * MIB)) /dev/urandom >"$T/results/run/data.bin"
echo notes >"$T/results/run/notes.txt"
prlimit --pid $$ --nofile=20000:20000 2>/dev/null || true
thread_limit=$((2 * $(server_core_count)))
echo "stalled: $COUNT clients of each kind, server on CPUs $(server_cpus)" >&2

for kind in "${KINDS[@]}"; do
  start_server "$T"  # the start-up pass makes simulation 1 of "run"
  out=$(taskset -c "$(client_cpus)" python3 "$BENCH_DIR/stalled.py" "$SERVER_PID" "$SERVER_PORT" "$kind" "$COUNT")
  stop_server
  rm -f "$T/server/tarnwell.db"
  echo "stalled: $kind: $out" >&2
  read -r threads_before threads_during rss_before rss_during rss_after <<<"$out"
  mib() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (a - b) / 1024}'; }
  add_row "RSS growth, $COUNT stalled ($kind) (MiB)" "$(mib "$rss_during" "$rss_before")" "limit (MiB)" 64 "<1.0"
  add_row "threads added, $COUNT stalled ($kind)" "$((threads_during - threads_before))" "2 x cores" "$thread_limit" "<1.0"
  add_row "RSS above start 30 s after they left ($kind) (MiB)" "$(mib "$rss_after" "$rss_before")" "limit (MiB)" 16 "<1.0"
done
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
