#!/usr/bin/env bash
# Memory of the two answers whose input can be large: the growth of the
# server's peak resident memory (VmHWM) over one 60 MiB creation, against
# three times the body; and over one GET /api/simulations of three stored
# 60 MiB configurations, against the encoding of the largest single record.
# The server is started afresh before each measurement, so each peak is its
# own. Needs out/release/tarnwell, curl, python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

BODY_MIB=60
STORED=3

use_fresh_tree
echo "memory: tree in $T, server on CPUs $(server_cpus), clients on CPUs $(client_cpus)" >&2

base="http://127.0.0.1:$SERVER_PORT"
growth_mib() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (b - a) / 1024}'; }

# A creation body of many tiny values, the costliest shape for a parse that
# builds a tree: {"search":{"spiral":{}},"x":[{},{},...,{}]}.
python3 - "$T/many_values.json" $((BODY_MIB * MIB)) <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
head, tail = b'{"search":{"spiral":{}},"x":[', b'{}]}'
count = (size - len(head) - len(tail)) // 3
with open(path, "wb") as f:
    f.write(head + b"{}," * count + tail)
PY
# Configurations of one long run of "<", which the encoder writes as six
# bytes each ("\u003c"): config_K.json differs from the others in its key.
lt_bytes=$((BODY_MIB * MIB - 64))
for ((k = 1; k <= STORED; k++)); do
  python3 - "$T/config_$k.json" "$k" "$lt_bytes" <<'PY'
import sys
path, k, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, "wb") as f:
    f.write(b'{"search":{"spiral":{}},"pad' + k.encode() + b'":"' + b"<" * n + b'"}')
PY
done

create() { # create FILE: fails unless the answer is 200
  local code
  code=$(taskset -c "$(client_cpus)" curl -sS -o /dev/null -w '%{http_code}' --data-binary "@$1" "$base/api/simulations/create")
  [[ $code == 200 ]] || { echo "memory: creation of $1 answered $code" >&2; return 1; }
}

# A server on an empty store.
fresh_server() {
  stop_server
  rm -rf "$T/results" "$T/server/tarnwell.db" && mkdir "$T/results"
  start_server "$T"
}

for ((i = 1; i <= REPEAT; i++)); do
  echo "memory: round $i of $REPEAT" >&2
  fresh_server
  before=$(peak_rss_kib "$SERVER_PID")
  create "$T/many_values.json"
  after=$(peak_rss_kib "$SERVER_PID")
  creation_rss+=" $(growth_mib "$before" "$after")"

  fresh_server
  for ((k = 1; k <= STORED; k++)); do create "$T/config_$k.json"; done
  stop_server
  start_server "$T"
  before=$(peak_rss_kib "$SERVER_PID")
  taskset -c "$(client_cpus)" curl -fsS -o "$T/list.json" "$base/api/simulations"
  after=$(peak_rss_kib "$SERVER_PID")
  list_rss+=" $(growth_mib "$before" "$after")"
  # The answer must be the whole catalogue: STORED records, each with its run.
  python3 - "$T/list.json" "$STORED" "$lt_bytes" <<'PY'
import json, sys
records = json.load(open(sys.argv[1], encoding="utf-8"))
assert len(records) == int(sys.argv[2]), len(records)
assert all(r["config"].count("<") == int(sys.argv[3]) for r in records)
PY
  rm -f "$T/list.json"
done
stop_server

# One list element: its own few hundred bytes plus the run written six-fold.
record_mib=$(awk -v n="$lt_bytes" -v m=$MIB 'BEGIN {printf "%.2f", (6 * n + 400) / m}')
add_row "peak RSS growth, one ${BODY_MIB} MiB creation (MiB)" "$(fmt "$(median $creation_rss)")" \
  "3 x body (MiB)" "$(fmt "$(awk -v b="$BODY_MIB" 'BEGIN {print 3 * b}')")" "<1.0"
add_row "peak RSS growth, list of ${STORED} x ${BODY_MIB} MiB configs (MiB)" "$(fmt "$(median $list_rss)")" \
  "largest record's encoding (MiB)" "$(fmt "$record_mib")" "<1.0"
[[ -n "${BENCH_QUIET_TABLE:-}" ]] || print_table "$ROWS_FILE"
