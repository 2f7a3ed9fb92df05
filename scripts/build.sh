#!/usr/bin/env bash
# Configures and builds into out/ (or the directory given as $1, with extra cmake args after it).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-out}; shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
