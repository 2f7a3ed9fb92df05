#!/usr/bin/env bash
# Whole-run ZIP download: GET /api/catalogue/1/archive of a 1 GiB run (eight
# files of 128 MiB) at one connection, against the same eight files fetched
# from /results/ over one kept-alive connection, which the server sends with
# sendfile(); the client is curl on both sides. With the growth of the
# server's peak resident memory (VmHWM) over the archive downloads.
# Needs out/release/tarnwell, curl.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

FILES=8
FILE_MIB=128

use_fresh_tree
echo "archive: tree in $T, server on CPUs $(server_cpus), client on CPUs $(client_cpus)" >&2

# Random bytes: nothing in the path may profit from runs of one byte.
run="$T/results/run"
mkdir -p "$run"
head -c $((FILE_MIB * MIB)) /dev/urandom >"$run/part_0.bin"
for ((i = 1; i < FILES; i++)); do cp "$run/part_0.bin" "$run/part_$i.bin"; done
cat "$run"/* >/dev/null  # into the page cache before anything is timed
total=$((FILES * FILE_MIB * MIB))

start_server "$T"  # the start-up pass makes simulation 1 of "run"
base="http://127.0.0.1:$SERVER_PORT"
urls=()
for ((i = 0; i < FILES; i++)); do urls+=("$base/results/run/part_$i.bin"); done

# fetch URL...: seconds for curl to take in every URL over one connection.
fetch() {
  local args=() url start
  for url in "$@"; do args+=(-o /dev/null "$url"); done
  start=$(date +%s.%N)
  taskset -c "$(client_cpus)" curl -fsS "${args[@]}"
  seconds_since "$start"
}
# The archive must be whole and of the announced size before it is timed.
size=$(curl -fsS -o "$T/check.zip" -w '%{size_download}' "$base/api/catalogue/1/archive")
python3 -m zipfile -t "$T/check.zip" >/dev/null
rm -f "$T/check.zip"
echo "archive: $size bytes, $total of them file data" >&2

mb_per_s() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }
before=$(peak_rss_kib "$SERVER_PID")
for ((i = 1; i <= REPEAT; i++)); do
  echo "archive: round $i of $REPEAT" >&2
  zip_samples+=" $(mb_per_s "$total" "$(fetch "$base/api/catalogue/1/archive")")"
done
after=$(peak_rss_kib "$SERVER_PID")
for ((i = 1; i <= REPEAT; i++)); do
  ref_samples+=" $(mb_per_s "$total" "$(fetch "${urls[@]}")")"
done

add_row "ZIP of a 1 GiB run, 1 connection (MB/s)" "$(fmt "$(median $zip_samples)")" "sendfile, same files" \
  "$(fmt "$(median $ref_samples)")" 0.8
add_row "peak RSS growth, 1 GiB ZIP (MiB)" "$(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", (b - a) / 1024}')" \
  "limit (MiB)" 16 "<1.0"
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
