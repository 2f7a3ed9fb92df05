#!/usr/bin/env bash
# One column of a run's CSV result file as a series: GET
# /api/catalogue/1/table/metrics.csv?y=c3 of a file of CSV_MIB MiB (1 GiB by
# default) with ten numeric columns, the first read (the file touched
# before each, so it is another file to the server's cache) and the cached
# read, against a plain C read() loop counting the lines of the same file
# from the page cache; with the growth of the server's peak resident memory
# (VmHWM) over the reads. Also the first read of the file's summary (every
# column's count, range and gaps: GET /api/catalogue/1/table/metrics.csv).
# Needs out/release/tarnwell, curl, gcc, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

CSV_MIB=${CSV_MIB:-1024}

use_fresh_tree
echo "table: tree in $T, server on CPUs $(server_cpus), client on CPUs $(client_cpus)" >&2
gcc -O2 -o "$T/line_count_reference" "$BENCH_DIR/line_count_reference.c"

run="$T/results/run"
mkdir -p "$run"
# One MiB of rows of ten random numbers, written CSV_MIB times after a header.
python3 - "$run/metrics.csv" "$CSV_MIB" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
random.seed(7)
rows, size = [], 0
while size < (1 << 20):
    row = ",".join(f"{random.uniform(-1000, 1000):.6g}" for _ in range(10)) + "\n"
    rows.append(row)
    size += len(row)
block = "".join(rows).encode()
with open(path, "wb") as f:
    f.write(",".join(f"c{i}" for i in range(10)).encode() + b"\n")
    for _ in range(mib):
        f.write(block)
PY
bytes=$(stat -c %s "$run/metrics.csv")
cat "$run/metrics.csv" >/dev/null  # into the page cache before anything is timed

table_url="http://127.0.0.1:$SERVER_PORT/api/catalogue/1/table/metrics.csv"
url="$table_url?y=c3&points=1000"

# Seconds for one answer of the url (or $1); it must be a 200.
fetch() {
  local start; start=$(date +%s.%N)
  local status; status=$(taskset -c "$(client_cpus)" curl -sS -o "$T/answer" -w '%{http_code}' "${1:-$url}")
  local took; took=$(seconds_since "$start")
  [[ $status == 200 ]] || { echo "table: answer $status: $(head -c 300 "$T/answer")" >&2; exit 1; }
  echo "$took"
}
mb_per_s() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }
# CPU seconds (user and system, all threads) the process $1 has used.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }

# One round of the server $1 (a prefix of the sample variables): its own
# start (the start-up pass makes simulation 1 of "run"), the series' first
# and cached read, the growth of its peak RSS over them, then the summary's
# first read.
measure() {
  local -n first=$1_first cpu=$1_cpu cached=$1_cached rss=$1_rss summary=$1_summary
  start_server "$T"
  local before; before=$(peak_rss_kib "$SERVER_PID")
  touch "$run/metrics.csv"  # another file to the server's cache
  local cpu_before; cpu_before=$(cpu_seconds "$SERVER_PID")
  first+=" $(mb_per_s "$bytes" "$(fetch)")"
  cpu+=" $(awk -v a="$cpu_before" -v b="$(cpu_seconds "$SERVER_PID")" 'BEGIN {printf "%.2f", b - a}')"
  cached+=" $(awk -v s="$(fetch)" 'BEGIN {printf "%.2f", s * 1000}')"
  local after; after=$(peak_rss_kib "$SERVER_PID")
  rss+=" $(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", (b - a) / 1024}')"
  python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); assert a["key"] == "c3" and a["count"] > 0, a' "$T/answer"
  touch "$run/metrics.csv"
  summary+=" $(mb_per_s "$bytes" "$(fetch "$table_url")")"
  python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); assert len(a["columns"]) == 10, a' "$T/answer"
  stop_server
}
server_first="" server_cpu="" server_cached="" server_rss="" server_summary=""
compare_first="" compare_cpu="" compare_cached="" compare_rss="" compare_summary=""

# With COMPARE_BIN (another build, say the one before a change), its rounds
# alternate with this one's on the same file.
for ((i = 1; i <= REPEAT; i++)); do
  measure server
  if [[ -n "${COMPARE_BIN:-}" ]]; then
    SERVER_BIN=$COMPARE_BIN measure compare
  fi
done
# The reference's CPU seconds too: on a shared host the server's threads
# wait for cores the one-threaded loop hardly does, and CPU time tells the
# work apart from the waiting.
for ((i = 1; i <= REPEAT; i++)); do
  ref_samples+=" $(mb_per_s "$bytes" "$(taskset -c "$(server_cpus)" "$T/line_count_reference" "$run/metrics.csv" | cut -d' ' -f1)")"
  ref_cpu+=" $( { /usr/bin/time -f '%U %S' taskset -c "$(server_cpus)" "$T/line_count_reference" "$run/metrics.csv" >/dev/null; } 2>&1 | awk '{printf "%.2f", $1 + $2}')"
done

label=$([[ $CSV_MIB -ge 1024 && $((CSV_MIB % 1024)) -eq 0 ]] && echo "$((CSV_MIB / 1024)) GiB" || echo "$CSV_MIB MiB")
ref=$(fmt "$(median $ref_samples)")
add_row "CSV column of a $label file, first read (MB/s)" "$(fmt "$(median $server_first)")" \
  "read() loop counting lines" "$ref" 0.5
add_row "CSV column of a $label file, first read (CPU s)" "$(fmt "$(median $server_cpu)")" \
  "read() loop counting lines" "$(fmt "$(median $ref_cpu)")" ""
add_note "CSV column of a $label file, cached read (ms)" "$(fmt "$(median $server_cached)")" "" "" ""
add_row "peak RSS growth, $label CSV column (MiB)" "$(fmt "$(median $server_rss)")" "limit (MiB)" 16 "<1.0"
add_row "CSV summary of a $label file, first read (MB/s)" "$(fmt "$(median $server_summary)")" \
  "read() loop counting lines" "$ref" ""
if [[ -n "${COMPARE_BIN:-}" ]]; then
  add_row "COMPARE_BIN: CSV column, first read (MB/s)" "$(fmt "$(median $compare_first)")" "read() loop counting lines" "$ref" ""
  add_row "COMPARE_BIN: CSV column, first read (CPU s)" "$(fmt "$(median $compare_cpu)")" "read() loop counting lines" "$(fmt "$(median $ref_cpu)")" ""
  add_note "COMPARE_BIN: CSV column, cached read (ms)" "$(fmt "$(median $compare_cached)")" "" "" ""
  add_note "COMPARE_BIN: peak RSS growth (MiB)" "$(fmt "$(median $compare_rss)")" "" "" ""
  add_row "COMPARE_BIN: CSV summary, first read (MB/s)" "$(fmt "$(median $compare_summary)")" "read() loop counting lines" "$ref" ""
fi
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
