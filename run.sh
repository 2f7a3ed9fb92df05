#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server from server/ on port 5173.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh out -DCMAKE_BUILD_TYPE=Release
mkdir -p results
cd server
exec ../out/tarnwell
