#!/usr/bin/env bash
# Runs every benchmark once: installs what is missing, builds the Release
# binary into out/release/, runs bench/{static,api,upload,sync,memory,archive,table,idle,stalled,records,events,frontend}.sh (each
# measurement REPEAT times, median), prints one table and writes it to
# bench/RESULTS.md.
# usage: bench/run.sh     (DURATION=seconds per load run, REPEAT=runs per figure)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh nginx-light wrk linux-perf sqlite3 curl python3 gcc g++ cmake ninja-build \
  libsqlite3-dev libboost1.81-dev libdeflate-dev

cmake -S . -B out/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWELL_TESTS=OFF >/dev/null
cmake --build out/release --target tarnwell

export DURATION=${DURATION:-5} REPEAT=${REPEAT:-3}
export ROWS_FILE BENCH_QUIET_TABLE=1
ROWS_FILE=$(mktemp)
trap 'rm -f "$ROWS_FILE"' EXIT
started=$(date +%s)
for bench in static api upload sync memory archive table idle stalled records events frontend; do
  echo "== $bench" >&2
  bash "bench/$bench.sh"
done
elapsed=$(($(date +%s) - started))

# Only the helpers from here on: the benchmarks are done.
BENCH_NETNS=done
source bench/lib.sh
table=$(print_table "$ROWS_FILE")
echo "$table"

{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- command: \`bench/run.sh\` (DURATION=$DURATION s per load run, median of REPEAT=$REPEAT runs)"
  echo "- host: $(nproc) cores ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)), $(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory, Linux $(uname -r)"
  echo "- server and references on CPUs $(server_cpus), load generators on CPUs $(client_cpus)"
  echo "- commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown); whole run: ${elapsed} s"
  echo
  echo "$table"
  echo
  echo "Ratios are server / reference, each measured in this run. What each figure"
  echo "measures, and where the time goes for the goals missed: bench/README.md."
} >bench/RESULTS.md
echo "written: bench/RESULTS.md (${elapsed} s)" >&2
