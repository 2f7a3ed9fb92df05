#!/usr/bin/env bash
# Packs the Python client into one file a simulation host can copy and run
# with any Python >= 3.9: `python3 tarnwell.pyz push cfg.json out/`.
# Usage: scripts/build-client-pyz.sh [OUTPUT]   (default out/tarnwell.pyz)
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
output=$(realpath -m "${1:-$root/out/tarnwell.pyz}")
cd "$root"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/tarnwell" "$(dirname "$output")"
cp clients/python/tarnwell/*.py "$stage/tarnwell/"
# Our own entry that keeps the exit status (zipapp's --main drops it).
printf 'import sys\nfrom tarnwell.cli import main\nsys.exit(main())\n' > "$stage/__main__.py"
python3 -m zipapp "$stage" --python "/usr/bin/env python3" --output "$output"
echo "$output"
