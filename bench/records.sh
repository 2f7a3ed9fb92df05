#!/usr/bin/env bash
# Run records: metric ingest, series, every run's records, the memory of one
# large batch, and the catalogue's reads while batches stream in.
#
# - ingest: batches of 10,000 points into a run with 1,000,000 stored points
#   at 1 and 16 connections (bench/records_load.py), against the same rows
#   inserted straight into the same table by bench/records_reference.c, one
#   transaction per batch, each measured on a fresh copy of one store;
# - one series of 1,000,000 points downsampled to 1,000 points, and the
#   series of 4 such runs in one answer, against a plain scan of the same
#   rows in step order; and the time to the answer's first byte;
# - every run's records at 100,000 runs with 5 keys each: server time and
#   answer size, plain and gzip;
# - peak RSS growth of one 64 MiB batch (1,000,000 points with times);
# - details and list rates while 16 connections post batches at full speed,
#   against their rates alone.
# Needs out/release/tarnwell, wrk, sqlite3, gcc, curl, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

POINTS=1000000
BATCH=10000
READERS=16

use_fresh_tree
echo "records: tree in $T, server on CPUs $(server_cpus), load on CPUs $(client_cpus)" >&2
gcc -O2 -pthread -o "$T/records_reference" "$BENCH_DIR/records_reference.c" -lsqlite3
reference() { taskset -c "$(server_cpus)" "$T/records_reference" "$@"; }
load() { taskset -c "$(client_cpus)" python3 "$BENCH_DIR/records_load.py" "$@"; }

# The base store: 1,000 simulations; runs 1 to 4 with POINTS points each of
# the key "loss" and their summaries. The server's first start adds the
# record tables; the points are written with the sqlite3 CLI after it, and
# the second start builds the blocks of a store that has none.
make_catalogue "$T/server/tarnwell.db" 1000
start_server "$T"
stop_server
sqlite3 "$T/server/tarnwell.db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $POINTS - 1),
     r(id) AS (VALUES (1), (2), (3), (4))
INSERT INTO run_metric_points(simulation_id, key, step, value, wall_time)
SELECT r.id, 'loss', n.i, (n.i % 977) / 7.0 + r.id, 1798761600 + n.i FROM r, n ORDER BY r.id, n.i;
INSERT INTO run_metric_summaries(simulation_id, key, count, first_step, last_step, min, max, last)
SELECT simulation_id, key, count(*), min(step), max(step), min(value), max(value), 0
FROM run_metric_points GROUP BY simulation_id, key;
DROP TABLE IF EXISTS run_metric_blocks;
COMMIT;
SQL
start_server "$T"
stop_server
cp "$T/server/tarnwell.db" "$T/base.db"

declare -A samples
note() { samples[$1]+="$2 "; }
med() { fmt "$(median ${samples[$1]})"; }
fresh_store() { cp "$T/base.db" "$1"; }

for ((i = 1; i <= REPEAT; i++)); do
  echo "records: ingest, round $i of $REPEAT" >&2
  for conns in 1 16; do
    fresh_store "$T/server/tarnwell.db"
    start_server "$T"
    out=$(load ingest 1 "$conns" "$DURATION" "$BATCH")
    stop_server
    note "ingest.$conns.server" "${out%% *}"
    (( $(cut -d' ' -f2 <<<"$out") == 0 )) || echo "records: WARNING: failed batches: $out" >&2
    fresh_store "$T/reference.db"
    note "ingest.$conns.reference" "$(reference ingest "$T/reference.db" "$conns" "$DURATION" "$BATCH")"
  done
done

# Series, the first byte, the 64 MiB batch and the reads under load: one
# server on the base store.
fresh_store "$T/server/tarnwell.db"
start_server "$T"
series_url="http://127.0.0.1:$SERVER_PORT/api/catalogue/1/metrics/loss?points=1000"
four_url="http://127.0.0.1:$SERVER_PORT/api/catalogue/series?ids=1,2,3,4&key=loss&points=1000"
answer=$(curl -fsS "$series_url")
[[ $answer == *'"count":1000000,'* && $answer == *'"exact":false}' ]] || { echo "records: unexpected series" >&2; exit 1; }
for ((i = 1; i <= REPEAT; i++)); do
  echo "records: series, round $i of $REPEAT" >&2
  note series.1.server "$(wrk_run 1 "$series_url" | cut -d' ' -f1)"
  note series.1.reference "$(reference scan "$T/server/tarnwell.db" 1 "$DURATION" loss)"
  note series.4.server "$(wrk_run 1 "$four_url" | cut -d' ' -f1)"
  note series.4.reference "$(reference scan "$T/server/tarnwell.db" 4 "$DURATION" loss)"
  note series.first_byte "$(curl -fsS -o /dev/null -w '%{time_starttransfer}' "$series_url" | awk '{print $1 * 1000}')"
done

echo "records: one 64 MiB batch" >&2
load big-batch "$T/big.json"
before=$(peak_rss_kib "$SERVER_PID")
status=$(curl -sS -o /dev/null -w '%{http_code}' --data-binary @"$T/big.json" \
  "http://127.0.0.1:$SERVER_PORT/api/catalogue/5/metrics")
after=$(peak_rss_kib "$SERVER_PID")
[[ $status == 200 ]] || { echo "records: the 64 MiB batch was answered $status" >&2; exit 1; }
rm -f "$T/big.json"
batch_rss=$(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", (b - a) / 1024}')

declare -A slowest
for ((i = 1; i <= REPEAT; i++)); do
  echo "records: reads while batches stream, round $i of $REPEAT" >&2
  note details.alone "$(wrk_run "$READERS" "http://127.0.0.1:$SERVER_PORT" "$BENCH_DIR/details.lua" 1000 | cut -d' ' -f1)"
  note list.alone "$(wrk_run "$READERS" "http://127.0.0.1:$SERVER_PORT/api/simulations" | cut -d' ' -f1)"
  for reads in details list; do
    load ingest 6 16 "$((DURATION + 2))" "$BATCH" >"$T/load.out" &
    loader=$!
    sleep 1
    if [[ $reads == details ]]; then
      out=$(wrk_run "$READERS" "http://127.0.0.1:$SERVER_PORT" "$BENCH_DIR/details.lua" 1000)
    else
      out=$(wrk_run "$READERS" "http://127.0.0.1:$SERVER_PORT/api/simulations")
    fi
    wait "$loader"
    note "$reads.loaded" "$(cut -d' ' -f1 <<<"$out")"
    (( $(cut -d' ' -f3 <<<"$out") == 0 )) || echo "records: WARNING: $reads failed under load: $out" >&2
    read -r rate failed slow <"$T/load.out"
    (( failed == 0 )) || echo "records: WARNING: $failed batches failed beside the reads" >&2
    slowest[$reads]="$slow"
    note "$reads.ingest" "$rate"
  done
done
stop_server

# Every run's records at 100,000 runs with 5 keys each.
echo "records: records of 100,000 runs" >&2
fresh_store "$T/server/tarnwell.db"
sqlite3 "$T/server/tarnwell.db" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1001 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO simulations(id, name, config) SELECT i, 'simulation_' || i, '{"search":{"levy":{}},"n":' || i || '}' FROM n;
WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 4)
INSERT OR REPLACE INTO run_metric_summaries(simulation_id, key, count, first_step, last_step, min, max, last)
SELECT s.id, 'metric_' || k.j, 1000, 0, 999, -s.id / 3.0, s.id * 1.5 + k.j, s.id / 7.0 + k.j
FROM simulations AS s, k ORDER BY s.id, k.j;
COMMIT;
SQL
start_server "$T"
records_url="http://127.0.0.1:$SERVER_PORT/api/catalogue/records"
for ((i = 1; i <= REPEAT; i++)); do
  read -r t size < <(curl -fsS -o /dev/null -w '%{time_total} %{size_download}\n' "$records_url")
  note records.plain.time "$(awk -v t="$t" 'BEGIN {print t * 1000}')"
  note records.plain.size "$(awk -v s="$size" 'BEGIN {print s / 1048576}')"
  read -r t size < <(curl -fsS -o /dev/null -H 'Accept-Encoding: gzip' -w '%{time_total} %{size_download}\n' "$records_url")
  note records.gzip.time "$(awk -v t="$t" 'BEGIN {print t * 1000}')"
  note records.gzip.size "$(awk -v s="$size" 'BEGIN {print s / 1048576}')"
done
stop_server

add_row "ingest, $BATCH-point batches, 1 conn. (points/s)" "$(med ingest.1.server)" \
  "SQLite, 1 thread" "$(med ingest.1.reference)" 0.7
add_row "ingest, $BATCH-point batches, 16 conn. (points/s)" "$(med ingest.16.server)" \
  "SQLite, 16 threads" "$(med ingest.16.reference)" 0.7
add_row "series of 1M points to 1,000 (req/s)" "$(med series.1.server)" \
  "SQLite scan of the points" "$(med series.1.reference)" 0.7
add_row "series of 4 runs x 1M points (req/s)" "$(med series.4.server)" \
  "SQLite scan of the points" "$(med series.4.reference)" 0.7
add_note "series of 1M points, first byte (ms)" "$(med series.first_byte)" "goal" "50" ""
add_note "records, 100,000 runs x 5 keys, plain (ms, MiB)" "$(med records.plain.time)" "size" "$(med records.plain.size)" ""
add_note "records, 100,000 runs x 5 keys, gzip (ms, MiB)" "$(med records.gzip.time)" "size" "$(med records.gzip.size)" ""
add_row "peak RSS growth, one 64 MiB batch (MiB)" "$batch_rss" "the body" 64 "<3"
add_row "details, $READERS conn., batches streaming (req/s)" "$(med details.loaded)" \
  "details alone" "$(med details.alone)" 0.5
add_row "list, $READERS conn., batches streaming (req/s)" "$(med list.loaded)" \
  "list alone" "$(med list.alone)" 0.5
add_note "ingest beside the reads (points/s; slowest batch s)" "$(med details.ingest)" "slowest" \
  "${slowest[details]} / ${slowest[list]}" ""
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
