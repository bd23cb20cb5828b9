#!/usr/bin/env bash
# Where the time of scenario S1 goes (1 KiB page, 64 keep-alive connections, one core):
# system calls per request (strace -c over every thread of the server while wrk drives it),
# then a sampled profile (perf record on the cpu-clock, which works without hardware counters).
# Both tools slow the server down: read the counts and shares, not the req/s.
#
#   bench/profile_s1.sh            (settings: DURATION per tool (5), BUILD_DIR, CONNECTIONS (64))
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-64}

need_packages wrk:wrk strace:strace perf:linux-perf taskset:util-linux curl:curl
build_release
build_targets zelbor
find_usable_cpus
((${#CPUS[@]} >= 2)) || die "needs two usable cores (server and wrk)"
server_cpu=$(cpu_list 0 1)
wrk_cpus=$(cpu_list 1 2)

WORK=$(mktemp -d /tmp/zelbor-profile.XXXXXX)
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$WORK/page"
make_page "$WORK/page/zelbor.html" 1024
port=$(free_port)
start_zelbor "$port" "$WORK/page" "$server_cpu" "$WORK/zelbor.log"
check_server zelbor "$port" "$WORK/page/zelbor.html"
server=$SERVER_PID

drive() { # seconds; prints the number of requests wrk completed
  taskset -c "$wrk_cpus" wrk -t 2 -c "$CONNECTIONS" -d "${1}s" "http://127.0.0.1:$port/" |
    awk '/requests in/ {print $1}'
}

drive 1 > /dev/null
say "system calls per request (strace -c -f on every thread, $DURATION s of wrk):"
strace -c -f -qq -o "$WORK/strace.txt" -p "$server" &
tracer=$!
STARTED_PIDS+=("$tracer")
sleep 1
requests=$(drive "$DURATION")
kill -INT "$tracer"
wait "$tracer" 2> /dev/null || true
awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 {
    calls = $4; name = $NF
    if (name != "total") printf "  %-16s %8.3f per request (%d calls)\n", name, calls / n, calls }' \
  "$WORK/strace.txt" | sort -k2 -gr
say "  ($requests requests)"

if perf record -e cpu-clock -o /dev/null true > /dev/null 2>&1; then
  say ""
  say "sampled profile (perf record -e cpu-clock, $DURATION s of wrk), top symbols:"
  perf record -q -e cpu-clock -F 2999 -o "$WORK/perf.data" -p "$server" > /dev/null 2>&1 &
  recorder=$!
  STARTED_PIDS+=("$recorder")
  sleep 0.5
  drive "$DURATION" > /dev/null
  kill -INT "$recorder"
  wait "$recorder" 2> /dev/null || true
  say "  by object:"
  perf report -i "$WORK/perf.data" --no-children --sort dso --stdio -q 2> /dev/null |
    grep -v '^$' | sed -n '1,6p'
  say "  by symbol:"
  perf report -i "$WORK/perf.data" --no-children --sort dso,sym --stdio -q 2> /dev/null |
    grep -v '^$' | sed -n '1,30p'
  say "  zelbor's own functions (shares of all samples):"
  perf report -i "$WORK/perf.data" --no-children --dsos zelbor --sort sym --stdio -q 2> /dev/null |
    grep -v '^$' | sed -n '1,15p'
else
  say "perf record does not work here; try valgrind --tool=callgrind on the server instead"
fi
