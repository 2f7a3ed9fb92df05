#!/usr/bin/env bash
# Start-up pass: a results root of 10,000 directories with 10 small files
# each; the time from starting the server to its banner, first on an empty
# database and then again on the filled one, against bench/sync_reference.c
# doing the same walk and rows in one transaction.
# Needs out/release/tarnwell, gcc, sqlite3, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

DIRS=${SYNC_DIRS:-10000}

use_fresh_tree
echo "sync: tree in $T, server on CPUs $(server_cpus)" >&2

gcc -O2 -o "$T/sync_reference" "$BENCH_DIR/sync_reference.c" -lsqlite3
fill_results "$T/results" "$DIRS"

expect_rows() { # expect_rows DB WHO
  local got; got=$(sqlite3 "$1" "SELECT COUNT(*) FROM simulations; SELECT COUNT(*) FROM resources;" | tr '\n' ' ')
  [[ $got == "$DIRS $((DIRS * 10)) " ]] || { echo "sync: $2 left rows '$got'" >&2; exit 1; }
}

server_start() {
  start_server "$T"
  stop_server
  expect_rows "$T/server/tarnwell.db" server
  echo "$SERVER_START_SECONDS"
}

reference_start() {
  local start; start=$(date +%s.%N)
  taskset -c "$(server_cpus)" "$T/sync_reference" "$T/reference.db" "$T/results" >/dev/null
  seconds_since "$start"
  expect_rows "$T/reference.db" reference
}

for ((i = 1; i <= REPEAT; i++)); do
  echo "sync: round $i of $REPEAT" >&2
  rm -f "$T/server/tarnwell.db" "$T/reference.db"
  server_first+=" $(server_start)"
  server_second+=" $(server_start)"
  reference_first+=" $(reference_start)"
  reference_second+=" $(reference_start)"
done

ms() { awk -v s="$(median "$@")" 'BEGIN {printf "%.0f", s * 1000}'; }
add_row "start-up, $DIRS dirs, empty database (ms)" "$(ms $server_first)" "one transaction" "$(ms $reference_first)" "<2.0"
add_row "start-up, $DIRS dirs, filled database (ms)" "$(ms $server_second)" "one transaction" "$(ms $reference_second)" "<2.0"
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
