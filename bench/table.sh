#!/usr/bin/env bash
# One column of a run's CSV result file as a series: GET
# /api/catalogue/1/table/metrics.csv?y=c3 of a file of CSV_MIB MiB (1 GiB by
# default) with ten numeric columns, the first read (the file touched
# before each, so it is another file to the server's cache) and the cached
# read, against a plain C read() loop counting the lines of the same file
# from the page cache; with the growth of the server's peak resident memory
# (VmHWM) over the reads.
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

start_server "$T"  # the start-up pass makes simulation 1 of "run"
url="http://127.0.0.1:$SERVER_PORT/api/catalogue/1/table/metrics.csv?y=c3&points=1000"

# Seconds for one answer of the url; it must be a 200.
fetch() {
  local start; start=$(date +%s.%N)
  local status; status=$(taskset -c "$(client_cpus)" curl -sS -o "$T/answer" -w '%{http_code}' "$url")
  local took; took=$(seconds_since "$start")
  [[ $status == 200 ]] || { echo "table: answer $status: $(head -c 300 "$T/answer")" >&2; exit 1; }
  echo "$took"
}
mb_per_s() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }

before=$(peak_rss_kib "$SERVER_PID")
for ((i = 1; i <= REPEAT; i++)); do
  touch "$run/metrics.csv"
  first_samples+=" $(mb_per_s "$bytes" "$(fetch)")"
  cached_samples+=" $(awk -v s="$(fetch)" 'BEGIN {printf "%.2f", s * 1000}')"
done
after=$(peak_rss_kib "$SERVER_PID")
python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); assert a["key"] == "c3" and a["count"] > 0, a' "$T/answer"
for ((i = 1; i <= REPEAT; i++)); do
  ref_samples+=" $(mb_per_s "$bytes" "$(taskset -c "$(server_cpus)" "$T/line_count_reference" "$run/metrics.csv" | cut -d' ' -f1)")"
done

label=$([[ $CSV_MIB -ge 1024 && $((CSV_MIB % 1024)) -eq 0 ]] && echo "$((CSV_MIB / 1024)) GiB" || echo "$CSV_MIB MiB")
add_row "CSV column of a $label file, first read (MB/s)" "$(fmt "$(median $first_samples)")" \
  "read() loop counting lines" "$(fmt "$(median $ref_samples)")" 0.5
add_note "CSV column of a $label file, cached read (ms)" "$(fmt "$(median $cached_samples)")" "" "" ""
add_row "peak RSS growth, $label CSV column (MiB)" "$(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", (b - a) / 1024}')" \
  "limit (MiB)" 16 "<1.0"
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
