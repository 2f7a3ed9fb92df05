#!/usr/bin/env bash
# Runs the real server over a scratch tree for working on the front end:
# T/build is a link to the repository's build/, so an edited page shows on
# the next reload, and T/results starts empty (or as a copy of the folder
# given as $1). The tree is removed when the server stops.
# Usage: scripts/dev-server.sh [RESULTS_TO_COPY]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/out" >/dev/null
tree=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-dev-XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/server" "$tree/results"
ln -s "$top/build" "$tree/build"
if [[ -n "${1:-}" ]]; then cp -a "$1/." "$tree/results/"; fi
echo "scratch tree: $tree (results in $tree/results); open http://localhost:5173/"
cd "$tree/server"
"$top/out/tarnwell"
