#!/usr/bin/env bash
# API: details and creation through the server against the same SQL
# statements run straight on SQLite (bench/api_reference.cpp), at 1 and 64
# connections, in one run. For details the reference runs one thread for 1
# connection and, for 64, as many threads as the server has cores (more
# threads than cores only queue on them); for creation as many threads as
# connections. Details at 1 connection are also held against
# the loopback bound: a minimal server answering a fixed 200 of the
# details' size (bench/echo_reference.c) combined with the reference's time
# per look-up, 1 / (1/echo rate + 1/SQL rate).
#
# The catalogues (1,000 and 10,000 simulations, 10 resource rows each) are
# written with the sqlite3 CLI before the server starts. The server starts
# on an empty results root, so its start-up pass doesn't rebuild 100,000
# resource rows; right after its banner the matching tree (one directory
# per simulation with its ten files) is moved into place, so every stat()
# of the details finds its file. The root is only read at start, so this
# changes nothing else.
# Creation runs start each time from a fresh copy of the 10,000-row file and
# an empty results root; the table grows by what the run creates.
# Needs out/release/tarnwell, wrk, sqlite3, g++, gcc, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

SIZES=(1000 10000)
CONNS=(1 64)

use_fresh_tree
echo "api: tree in $T, server on CPUs $(server_cpus), load on CPUs $(client_cpus)" >&2

g++ -O2 -std=c++20 -pthread -o "$T/api_reference" "$BENCH_DIR/api_reference.cpp" -lsqlite3
gcc -O2 -pthread -o "$T/echo_reference" "$BENCH_DIR/echo_reference.c"
ECHO_PORT=${ECHO_PORT:-8090}
for size in "${SIZES[@]}"; do make_catalogue "$T/catalogue_$size.db" "$size"; done
fill_results "$T/tree" "${SIZES[-1]}"

reference() { taskset -c "$(server_cpus)" "$T/api_reference" "$@"; }
reference_threads() { (($1 == 1)) && echo 1 || server_core_count; }

# echo_rate BODY_BYTES: requests/s of the fixed answer at 1 connection.
echo_rate() {
  taskset -c "$(server_cpus)" "$T/echo_reference" "$ECHO_PORT" "$1" &
  local pid=$!
  until port_in_use "$ECHO_PORT"; do sleep 0.01; done
  wrk_run 1 "http://127.0.0.1:$ECHO_PORT/" | cut -d' ' -f1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

declare -A samples failed
note() { # note KEY RATE FAILED
  samples[$1]+="$2 "
  failed[$1]=$(( ${failed[$1]:-0} + $3 ))
}

# Details: the server started once per catalogue, the reference beside it
# on the same files.
details_round() {
  local size=$1 conns out
  for conns in "${CONNS[@]}"; do
    out=$(wrk_run "$conns" "http://127.0.0.1:$SERVER_PORT" "$BENCH_DIR/details.lua" "$size")
    note "details.$size.$conns.server" "$(cut -d' ' -f1 <<<"$out")" "$(cut -d' ' -f3 <<<"$out")"
    out=$(reference details "$T/server/tarnwell.db" "$T/results" "$(reference_threads "$conns")" "$DURATION" "$size")
    note "details.$size.$conns.reference" "${out% *}" "${out#* }"
  done
  note "details.$size.echo" "$(echo_rate "$answer_bytes")" 0
}

for size in "${SIZES[@]}"; do
  cp "$T/catalogue_$size.db" "$T/server/tarnwell.db"
  start_server "$T"
  rmdir "$T/results" && mv "$T/tree" "$T/results"
  answer=$(curl -fsS "http://127.0.0.1:$SERVER_PORT/api/simulations/1")
  [[ $answer == *'"total_size_bytes":1000'* ]] || { echo "api: unexpected details: $answer" >&2; exit 1; }
  answer_bytes=$((${#answer} + 1))  # and its line feed
  for ((i = 1; i <= REPEAT; i++)); do
    echo "api: details at $size rows, round $i of $REPEAT" >&2
    details_round "$size"
  done
  stop_server
  mv "$T/results" "$T/tree" && mkdir "$T/results"
done

# Creation: a fresh 10,000-row catalogue and an empty results root per run.
fresh_store() { # fresh_store DB_FILE ROOT
  cp "$T/catalogue_${SIZES[-1]}.db" "$1"
  rm -rf "$2" && mkdir -p "$2"
}
for ((i = 1; i <= REPEAT; i++)); do
  echo "api: creation, round $i of $REPEAT" >&2
  for conns in "${CONNS[@]}"; do
    fresh_store "$T/server/tarnwell.db" "$T/results"
    start_server "$T"
    out=$(wrk_run "$conns" "http://127.0.0.1:$SERVER_PORT/api/simulations/create" "$BENCH_DIR/create.lua" "$i-$conns")
    stop_server
    note "create.$conns.server" "$(cut -d' ' -f1 <<<"$out")" "$(cut -d' ' -f3 <<<"$out")"
    fresh_store "$T/reference.db" "$T/reference_results"
    out=$(reference create "$T/reference.db" "$T/reference_results" "$conns" "$DURATION" "$i-$conns")
    note "create.$conns.reference" "${out% *}" "${out#* }"
  done
done

for key in "${!failed[@]}"; do
  ((failed[$key] == 0)) || echo "api: WARNING: $key had ${failed[$key]} failed requests" >&2
done

med() { fmt "$(median ${samples[$1]})"; }
# bound ECHO SQL: the loopback bound of one look-up per round trip.
bound() { awk -v e="$1" -v s="$2" 'BEGIN {printf "%.0f", 1 / (1 / e + 1 / s)}'; }
for size in "${SIZES[@]}"; do
  add_row "details, $size rows, 1 conn. (req/s)" "$(med "details.$size.1.server")" \
    "SQLite, 1 thread" "$(med "details.$size.1.reference")"
  add_row "details, $size rows, 1 conn. (req/s)" "$(med "details.$size.1.server")" \
    "loopback bound" "$(bound "$(med "details.$size.echo")" "$(med "details.$size.1.reference")")" 0.8
  add_row "details, $size rows, 64 conn. (req/s)" "$(med "details.$size.64.server")" \
    "SQLite, $(server_core_count) threads" "$(med "details.$size.64.reference")" 0.7
done
for conns in "${CONNS[@]}"; do
  add_row "creation, ${SIZES[-1]}+ rows, $conns conn. (req/s)" "$(med "create.$conns.server")" \
    "SQLite, $conns thread(s)" "$(med "create.$conns.reference")" 0.8
done
for conns in "${CONNS[@]}"; do
  add_note "details rate at ${SIZES[-1]} / at ${SIZES[0]} rows, $conns conn." \
    "$(ratio "$(med "details.${SIZES[-1]}.$conns.server")" "$(med "details.${SIZES[0]}.$conns.server")")" \
    "SQLite, same" \
    "$(ratio "$(med "details.${SIZES[-1]}.$conns.reference")" "$(med "details.${SIZES[0]}.$conns.reference")")" ""
done
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
