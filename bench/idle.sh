#!/usr/bin/env bash
# Idle kept-alive connections: the server's resident memory growth with
# 10,000 of them (each answered once, then left open), 10,000 sitting in the
# middle of a second request head, and 50,000 idle ones where the
# descriptor limit can be raised that far; a fresh connection's answer time
# beside them. Loopback only; bench/idle.py is the client.
# Needs out/release/tarnwell, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

COUNTS=(10000 50000)

use_fresh_tree
head -c 1024 /dev/zero | tr '\0' 'x' >"$T/results/small.txt"

# The server inherits this shell's limit; raising the hard limit needs root.
prlimit --pid $$ --nofile=120000:120000 2>/dev/null || true
echo "idle: descriptor limit $(ulimit -Hn), server on CPUs $(server_cpus)" >&2

declare -A growth fresh
# 10000p: 10,000 connections each in the middle of a request head.
for run in "${COUNTS[@]}" 10000p; do
  count=${run%p}
  mode=; [[ $run == *p ]] && mode=partial
  start_server "$T"
  out=$(taskset -c "$(client_cpus)" python3 "$BENCH_DIR/idle.py" "$SERVER_PID" "$SERVER_PORT" /results/small.txt "$count" $mode)
  stop_server
  echo "idle: $run: $out" >&2
  if [[ $out == skipped* ]]; then
    growth[$run]="n/a"; fresh[$run]="n/a ($out)"
    continue
  fi
  read -r held before after ms <<<"$out"
  ((held == count)) || { echo "idle: only $held of $count connections held" >&2; exit 1; }
  growth[$run]=$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f", (a - b) / 1024}')
  fresh[$run]=$ms
done

add_row "RSS growth, 10,000 idle connections (MiB)" "${growth[10000]}" "limit (MiB)" 20 "<1.0"
add_row "RSS growth, 10,000 connections inside a request head (MiB)" "${growth[10000p]}" "limit (MiB)" 20 "<1.0"
add_note "50,000 idle connections: RSS growth (MiB)" "${growth[50000]}" "fresh answer beside them (ms)" "${fresh[50000]}" ""
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
