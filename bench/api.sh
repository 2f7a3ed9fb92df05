#!/usr/bin/env bash
# API: details and creation through the server against the same SQL
# statements run straight on SQLite (bench/api_reference.cpp), at 1 and 64
# connections (threads for the reference), in one run.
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
# Needs out/release/tarnwell, wrk, sqlite3, g++, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

SIZES=(1000 10000)
CONNS=(1 64)

T=$(make_tree)
cleanup() { stop_server; rm -rf "$T"; }
trap cleanup EXIT
echo "api: tree in $T, server on CPUs $(server_cpus), load on CPUs $(client_cpus)" >&2

g++ -O2 -std=c++20 -pthread -o "$T/api_reference" "$BENCH_DIR/api_reference.cpp" -lsqlite3
for size in "${SIZES[@]}"; do make_catalogue "$T/catalogue_$size.db" "$size"; done
fill_results "$T/tree" "${SIZES[-1]}"

reference() { taskset -c "$(server_cpus)" "$T/api_reference" "$@"; }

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
    out=$(reference details "$T/server/tarnwell.db" "$T/results" "$conns" "$DURATION" "$size")
    note "details.$size.$conns.reference" "${out% *}" "${out#* }"
  done
}

for size in "${SIZES[@]}"; do
  cp "$T/catalogue_$size.db" "$T/server/tarnwell.db"
  start_server "$T"
  rmdir "$T/results" && mv "$T/tree" "$T/results"
  answer=$(curl -fsS "http://127.0.0.1:$SERVER_PORT/api/simulations/1")
  [[ $answer == *'"total_size_bytes":1000'* ]] || { echo "api: unexpected details: $answer" >&2; exit 1; }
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
for size in "${SIZES[@]}"; do
  for conns in "${CONNS[@]}"; do
    add_row "details, $size rows, $conns conn. (req/s)" "$(med "details.$size.$conns.server")" \
      "SQLite, $conns thread(s)" "$(med "details.$size.$conns.reference")" 0.5
  done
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
