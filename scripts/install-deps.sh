#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
# Usage: scripts/install-deps.sh [--test]   (--test adds what the test suite needs)
set -euo pipefail

# python3-venv: the Python client installs into a venv (Debian's own Python
# refuses a plain pip install), and its tests check that install.
packages=(g++ cmake ninja-build libboost1.81-dev libsqlite3-dev libdeflate-dev ffmpeg
          shared-mime-info media-types curl python3-venv)
if [[ "${1:-}" == "--test" ]]; then
  # clang: ./test.sh compiles once with it for the warnings GCC misses.
  # iproute2: scripts/own-network.sh brings up loopback in each test's namespace.
  packages+=(libgtest-dev libgmock-dev python3 chromium unzip libarchive-tools p7zip-full clang iproute2)
  # Node.js may come from another source than Debian; only install it when absent.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

exec "$(dirname "$0")/install-packages.sh" "${packages[@]}"
