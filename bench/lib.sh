# Shared pieces of the benchmark scripts: the temporary tree, starting and
# stopping the server, CPU sets, medians and the table of results.
# Sourced by bench/*.sh; expects "set -euo pipefail" in the caller.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The server's port is fixed, and other copies of it (tests, other work
# trees) may hold it on this host. Each script therefore runs in a network
# namespace of its own with just a loopback interface, where it can't meet
# them, when the host lets us make one (root, or unprivileged user
# namespaces); otherwise it shares the host's network.
if [[ -z "${BENCH_NETNS:-}" ]]; then
  export BENCH_NETNS=shared
  if unshare -n true 2>/dev/null; then
    BENCH_NETNS=own exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  elif unshare -rn true 2>/dev/null; then
    BENCH_NETNS=own exec unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
fi

REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
SERVER_BIN=${SERVER_BIN:-$REPO_DIR/out/release/tarnwell}
SERVER_PORT=5173
MIB=1048576
REPEAT=${REPEAT:-3}          # runs per measurement; the median is reported
DURATION=${DURATION:-3}      # seconds per wrk run

# The server (and every reference that stands in for it) runs on the first
# half of the CPUs this script may use, the load generator on the rest, so
# neither steals the other's cores (and a bench started under taskset stays
# inside the CPUs it was given). On one CPU both share it.
allowed_cpus() { python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'; }
cpu_count() { nproc; }
# cpu_list FIRST COUNT: COUNT of the allowed CPUs from the FIRST-th on, comma-separated.
cpu_list() {
  local cpus; read -ra cpus <<<"$(allowed_cpus)"
  local IFS=,; echo "${cpus[*]:$1:$2}"
}
server_cpus() {
  local n; n=$(cpu_count)
  if ((n < 2)); then cpu_list 0 1; else cpu_list 0 $((n / 2)); fi
}
client_cpus() {
  local n; n=$(cpu_count)
  if ((n < 2)); then cpu_list 0 1; else cpu_list $((n / 2)) $((n - n / 2)); fi
}
server_core_count() {
  local n; n=$(cpu_count)
  if ((n < 2)); then echo 1; else echo $((n / 2)); fi
}
client_core_count() {
  local n; n=$(cpu_count)
  if ((n < 2)); then echo 1; else echo $((n - n / 2)); fi
}

# A fresh temporary tree T with T/server, T/results and T/build/index.html.
# BENCH_TMP picks the file system (default: the system's temporary directory).
make_tree() {
  local t
  t=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/tarnwell-bench.XXXXXX")
  chmod 755 "$t"
  mkdir -p "$t/server" "$t/results" "$t/build"
  echo '<!doctype html><title>bench</title>' >"$t/build/index.html"
  echo "$t"
}

# The fresh tree of make_tree in T, removed when the script exits, after
# the server and nginx (whichever was started) have stopped.
use_fresh_tree() {
  T=$(make_tree)
  trap 'stop_server; stop_nginx; rm -rf "$T"' EXIT
}

# Seconds from a "date +%s.%N" stamp to now.
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN {printf "%.4f\n", b - a}'; }

port_in_use() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

# start_server T: starts the server from T/server on the server CPUs, waits
# for its banner and sets SERVER_PID. Log to T/server.log.
# Sets SERVER_START_SECONDS to the time from exec to the banner.
start_server() {
  local t=$1
  if port_in_use "$SERVER_PORT"; then
    echo "port $SERVER_PORT is already in use; stop whatever holds it first" >&2
    exit 1
  fi
  : >"$t/banner"
  local start; start=$(date +%s.%N)
  (cd "$t/server" && exec taskset -c "$(server_cpus)" "$SERVER_BIN" >"$t/banner" 2>>"$t/server.log") &
  SERVER_PID=$!
  until grep -q 'Server listening on port' "$t/banner" 2>/dev/null; do
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
      echo "server exited before its banner; log:" >&2
      tail -5 "$t/server.log" >&2
      exit 1
    fi
    sleep 0.002
  done
  SERVER_START_SECONDS=$(seconds_since "$start")
  # The banner comes before the listener opens: wait for the port too.
  until port_in_use "$SERVER_PORT"; do sleep 0.01; done
}

stop_server() {
  [[ -n "${SERVER_PID:-}" ]] || return 0
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

# nginx (the static-file reference) from bench/nginx.conf, serving T under
# /results/ on NGINX_PORT with as many workers as the server has cores, on
# the server's CPUs; sets NGINX_PID.
NGINX_PORT=${NGINX_PORT:-8089}
start_nginx() {
  local t=$1 prefix=$1/nginx
  mkdir -p "$prefix/tmp"
  sed -e "s|@WORKERS@|$(server_core_count)|" -e "s|@USER@|$(id -un)|" \
      -e "s|@PORT@|$NGINX_PORT|" -e "s|@ROOT@|$t|" "$BENCH_DIR/nginx.conf" >"$prefix/nginx.conf"
  if port_in_use "$NGINX_PORT"; then echo "port $NGINX_PORT is already in use" >&2; exit 1; fi
  taskset -c "$(server_cpus)" /usr/sbin/nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" &
  NGINX_PID=$!
  until port_in_use "$NGINX_PORT"; do
    kill -0 "$NGINX_PID" 2>/dev/null || { echo "nginx did not start:" >&2; cat "$prefix/error.log" >&2; exit 1; }
    sleep 0.01
  done
}

stop_nginx() {
  [[ -n "${NGINX_PID:-}" ]] || return 0
  kill -QUIT "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
}

# print_profile PERF_DATA: the 25 hottest symbols of a perf record -g
# profile, by self time and then with their callees.
print_profile() {
  local mode
  for mode in no-children children; do
    if [[ $mode == children ]]; then echo "== server, with children"; else echo "== server, self time"; fi
    perf report -i "$1" --$mode --sort symbol --stdio -g none 2>/dev/null | grep -E '^ +[0-9]' | cut -c1-110 |
      sed 's/ *$//' | head -25 || true
  done
}

# Peak resident memory of a process in KiB (VmHWM).
peak_rss_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "n/a"; else printf "%.2f", a / b}'; }

# Runs wrk on the client CPUs with bench/threads.lua and bench/report.lua
# around an optional script that sets the requests (and arguments for it) and prints
# "requests/s MB/s failed", failed counting answers outside 2xx/3xx and
# socket errors.
# wrk_run CONNECTIONS URL [LUA_SCRIPT [SCRIPT_ARGS...]]
wrk_run() {
  local conns=$1 url=$2 script=${3:-}
  shift 2; (($#)) && shift
  local threads; threads=$(client_core_count)
  ((threads > conns)) && threads=$conns
  local combined; combined=$(mktemp --suffix=.lua)
  cat "$BENCH_DIR/threads.lua" ${script:+"$script"} "$BENCH_DIR/report.lua" >"$combined"
  local out
  out=$(taskset -c "$(client_cpus)" wrk -t "$threads" -c "$conns" -d "${DURATION}s" -s "$combined" "$url" -- "$@")
  rm -f "$combined"
  echo "$out" | awk '/^BENCH / {print $2, $3, $4}'
}

# Rows of the results table, kept in ROWS_FILE (tab-separated):
# figure, server, reference name, reference value, ratio, goal, mark.
ROWS_FILE=${ROWS_FILE:-$(mktemp)}
# add_row FIGURE SERVER REFNAME REFVALUE [GOAL_RATIO]
# GOAL_RATIO is a number: ">= x" (or "<= x" when it starts with "<").
add_row() {
  local figure=$1 server=$2 refname=$3 ref=$4 goal=${5:-}
  local r; r=$(ratio "$server" "$ref")
  local goal_text="" mark=""
  if [[ -n "$goal" ]]; then
    if [[ $goal == "<"* ]]; then
      goal_text="<= ${goal#<}x"
      awk -v r="$r" -v g="${goal#<}" 'BEGIN {exit !(r == "n/a" || r > g)}' && mark=MISSED
    else
      goal_text=">= ${goal}x"
      awk -v r="$r" -v g="$goal" 'BEGIN {exit !(r == "n/a" || r < g)}' && mark=MISSED
    fi
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$figure" "$server" "$refname" "$ref" "$r" "$goal_text" "$mark" >>"$ROWS_FILE"
  printf '  %-44s server %-12s %-22s %-12s ratio %-6s %s %s\n' "$figure" "$server" "$refname" "$ref" "$r" "$goal_text" "$mark" >&2
}

# A note row: a figure without a reference (for example a memory limit).
add_note() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "" "$5" "${6:-}" >>"$ROWS_FILE"
  printf '  %-44s %s %s %s %s %s\n' "$1" "$2" "$3" "$4" "$5" "${6:-}" >&2
}

# Prints ROWS_FILE as a Markdown table.
print_table() {
  echo "| figure | server | reference | reference value | ratio | goal | missed |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, ($7 == "" ? "" : "**" $7 "**")}' "$1"
}

fmt() { awk -v v="$1" 'BEGIN {printf (v >= 100 ? "%.0f" : "%.2f"), v}'; }

# fill_results ROOT COUNT: COUNT directories simulation_1.. under ROOT, each
# with the ten small files result_0.csv .. result_9.csv (100 bytes each).
fill_results() {
  python3 - "$1" "$2" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
body = b"x" * 99 + b"\n"
for i in range(1, count + 1):
    d = os.path.join(root, f"simulation_{i}")
    os.makedirs(d, exist_ok=True)
    for j in range(10):
        with open(os.path.join(d, f"result_{j}.csv"), "wb") as f:
            f.write(body)
PY
}

# make_catalogue FILE COUNT: the database of bench/catalogue.sql.
make_catalogue() {
  rm -f "$1"
  sqlite3 "$1" ".parameter set @count $2" ".read $BENCH_DIR/catalogue.sql"
}
