#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into out/fuzz and runs each named
# target (all of them when none is named) for SECONDS, side by side.
#
#   fuzz/run.sh SECONDS [TARGET...]
#   WORKERS=4 fuzz/run.sh 600 multipart   # four fuzzing processes per target
#
# Each target starts from a copy of its seed corpus in out/fuzz-corpus/<target>
# (which keeps growing between runs; the repository's seeds stay untouched).
# Crash inputs land in out/fuzz-artifacts/<target>/, logs in out/fuzz-logs/.
# Exits non-zero when any target found a crash, a leak or a timeout.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
all=(json_parse_object json_decode_record range path_clean request_reader multipart)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")
workers=${WORKERS:-1}

max_len() {
  case $1 in
    range) echo 512 ;;
    path_clean) echo 4096 ;;
    request_reader) echo 20000 ;;  # past the 8 KiB header limit the target sets
    multipart) echo 32768 ;;
    *) echo 16384 ;;
  esac
}

for t in "${targets[@]}"; do
  [[ -d fuzz/corpus/$t ]] || { echo "unknown target: $t" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S . -B out/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_FUZZ=ON >/dev/null
cmake --build out/fuzz --target "${targets[@]/#/fuzz_}"

mkdir -p out/fuzz-logs out/fuzz-tmp
# Temporary files of the targets (multipart's spilled uploads) stay below out/.
export TMPDIR=$PWD/out/fuzz-tmp
pids=()
for t in "${targets[@]}"; do
  corpus=out/fuzz-corpus/$t
  artifacts=out/fuzz-artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$t"/* "$corpus"/
  args=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=4096
        -artifact_prefix="$artifacts"/ -print_final_stats=1)
  [[ $workers -gt 1 ]] && args+=(-fork="$workers")
  echo "fuzzing $t for ${seconds}s (log: out/fuzz-logs/$t.log)"
  out/fuzz/fuzz/"$t" "${args[@]}" "$corpus" >out/fuzz-logs/"$t".log 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: no crash ($(grep -ho 'cov: [0-9]*' out/fuzz-logs/"$t".log | tail -1))"
  else
    echo "$t: FOUND A CRASH, see out/fuzz-logs/$t.log and out/fuzz-artifacts/$t/" >&2
    status=1
  fi
done
# Processes that libFuzzer killed at the end leave their empty directories.
find out/fuzz-tmp -mindepth 1 -maxdepth 1 -type d -empty -delete
exit $status
