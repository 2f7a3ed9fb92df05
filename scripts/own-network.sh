#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only loopback up,
# and with a temporary directory of its own. The server's port is fixed, so
# this is what lets ctest run the end-to-end and browser tests side by side
# (the browser tests also guard the port with a lock in the temporary
# directory). Needs root, as ctest's own check at configure time found.
# Usage: scripts/own-network.sh COMMAND [ARG...]
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
  exec unshare -n -- "$0" --inside "$@"
fi
shift
ip link set lo up
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-test.XXXXXX")
# Open to every user as /tmp is: some tests run the server as nobody.
chmod 1777 "$TMPDIR"
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
"$@"
