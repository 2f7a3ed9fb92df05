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
# it a third of this build's time.
phase "build"
scripts/build.sh out "$strict" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
run_suite out

# GCC 12 says nothing when the result of a virtual [[nodiscard]] function
# (ResponseWriter::write) is ignored; clang does. One unoptimised clang
# build of everything gates those warnings too. The warnings come from the
# compiler, so this tree compiles every object file and links nothing (nor
# lists or runs its tests).
phase "clang warnings"
compile_only() {  # build-dir cmake-args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" $(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.o\): C[A-Z]*_COMPILER__.*/\1/p')
}
CC=clang CXX=clang++ compile_only out/clang -DCMAKE_BUILD_TYPE=None "$strict"

phase "AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh out/asan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON "$strict"
run_suite out/asan

phase "ThreadSanitizer"
scripts/build.sh out/tsan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_TSAN=ON "$strict"
# The load tests hold thousands of threads and the browser tests drive
# Chromium: both too heavy under this sanitizer, and covered by the two runs above.
run_suite out/tsan -E 'e2e_test_load|browser'
phase "done"
