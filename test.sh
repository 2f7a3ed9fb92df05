#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through
# ctest: once on the ordinary build, once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and once with ThreadSanitizer. A clang build
# only checks for warnings.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh --test
jobs=$(nproc)
# The browser tests' driver, from the lock file (the browser is Debian's).
if [[ ! -d tests/browser/node_modules/playwright-core || ! -d tests/browser/node_modules/axe-core ]]; then
  npm ci --prefix tests/browser --no-audit --no-fund
fi

# Each phase's heading says when it started, in seconds since this script did.
phase() { echo "== $1 (at ${SECONDS} s)"; }

run_suite() {  # build-dir ctest-args...
  local dir=$1; shift
  phase "tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

# The three suites get the same archives from the server: the ZIP clients'
# verdicts on them are kept for this run only (see run_zip_clients).
export TARNWELL_ZIP_VERDICTS="$PWD/out/zip-verdicts"
rm -rf "$TARNWELL_ZIP_VERDICTS"

# Every suite builds with the stricter warnings as errors.
strict=-DTARNWELL_STRICT_WARNINGS=ON

# The ordinary build is optimised with line tables only (-g1): backtraces
# still name files and lines, and GCC skips the variable locations that cost
# it about a quarter of this build's time.
phase "build"
scripts/build.sh out "$strict" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# GCC 12 says nothing when the result of a virtual [[nodiscard]] function
# (ResponseWriter::write) is ignored; clang does. One unoptimised clang
# build of everything gates those warnings too. The warnings come from the
# compiler, so this tree compiles every object file and links nothing (nor
# lists or runs its tests).
compile_only() {  # build-dir cmake-args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" $(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.o\): C[A-Z]*_COMPILER__.*/\1/p')
}

# The sanitizer trees compile each component as unity files of up to eight
# sources (a quarter less work: the headers' inline code is compiled once a
# batch). The ordinary and clang trees still compile every file on its own,
# so a missing include can't hide behind a neighbour in its batch.
unity=-DCMAKE_UNITY_BUILD=ON
build_tree() {  # asan|tsan|clang
  case $1 in
    asan) scripts/build.sh out/asan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON "$strict" "$unity" ;;
    tsan) scripts/build.sh out/tsan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_TSAN=ON "$strict" "$unity" ;;
    clang) CC=clang CXX=clang++ compile_only out/clang -DCMAKE_BUILD_TYPE=None "$strict" ;;
  esac
}

# The other trees build one after the other while the suites run, at idle
# priority (SCHED_IDLE): the tests spend much of their time waiting on
# sockets, timers and child processes, and these builds get only the CPU
# time the tests leave. Each suite waits for its own tree; a build's output
# is shown when it is waited for.
later=out/later-builds
rm -rf "$later"
mkdir -p "$later"
set -m  # the builder gets a process group of its own, ended with this script
(
  chrt --idle --pid 0 "$BASHPID" || echo "(chrt failed: the later builds run at normal priority)"
  for tree in asan tsan clang; do
    started=$SECONDS
    if build_tree "$tree" > "$later/$tree.log" 2>&1; then status=0; else status=$?; fi
    echo "(out/$tree built from ${started} s to ${SECONDS} s, beside the tests)" >> "$later/$tree.log"
    echo "$status" > "$later/$tree.status.new"
    mv "$later/$tree.status.new" "$later/$tree.status"
  done
) &
builder=$!
set +m
trap 'kill -- -"$builder" 2>/dev/null || true' EXIT

await_tree() {  # asan|tsan|clang: shows its build's output, fails as the build did
  until [[ -e "$later/$1.status" ]]; do
    if ! kill -0 "$builder" 2>/dev/null && [[ ! -e "$later/$1.status" ]]; then
      echo "the builder of the later trees ended before out/$1 was built"
      return 1
    fi
    sleep 1
  done
  cat "$later/$1.log"
  return "$(cat "$later/$1.status")"
}

run_suite out

phase "AddressSanitizer + UndefinedBehaviorSanitizer"
await_tree asan
run_suite out/asan

phase "ThreadSanitizer"
await_tree tsan
# The load tests hold thousands of threads and the browser tests drive
# Chromium: both too heavy under this sanitizer, and covered by the two runs above.
run_suite out/tsan -E 'e2e_test_load|browser'

phase "clang warnings"
await_tree clang
phase "done"
