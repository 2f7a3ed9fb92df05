#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through
# ctest: once on the ordinary build, once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and once with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh --test
jobs=$(nproc)

run_suite() {  # build-dir ctest-args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

echo "== build"
scripts/build.sh out
run_suite out

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh out/asan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON
run_suite out/asan

echo "== ThreadSanitizer"
scripts/build.sh out/tsan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_TSAN=ON
# The load tests hold thousands of threads: too heavy under this sanitizer.
run_suite out/tsan -E 'e2e_test_load'
