#!/usr/bin/env bash
# Installs what is missing, builds Release into out/release (a tree of its
# own, so switching between this and ./test.sh rebuilds nothing), and starts
# the server from server/ on port 5173.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh out/release -DCMAKE_BUILD_TYPE=Release -DTARNWELL_TESTS=OFF
mkdir -p results
cd server
exec ../out/release/tarnwell
