#!/usr/bin/env bash
# Where the time of a load scenario goes: system calls per request (strace -c over every thread
# of the server while wrk drives it), then a sampled profile (perf record on the cpu-clock, which
# works without hardware counters). Both tools slow the server down: read the counts and shares,
# not the req/s.
#
#   bench/profile.sh [S1|S3]
#
# S1 (the default): 1 KiB page, 64 keep-alive connections, the server on one core. S3: 1 KiB
# page, a new connection per request (64 at a time), the server on four cores where there are
# eight or more. Settings: DURATION per tool (5), BUILD_DIR, CONNECTIONS (64), ZELBOR_TRANSPORT
# ("epoll" profiles the epoll transport).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SCENARIO=${1:-S1}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-64}
case $SCENARIO in
  S1) server_cores=1 close_header=() ;;
  S3) server_cores=4 close_header=(-H "Connection: close") ;;
  *) die "unknown scenario $SCENARIO (S1 or S3)" ;;
esac

need_packages wrk:wrk strace:strace perf:linux-perf taskset:util-linux curl:curl
build_release
build_targets zelbor without_io_uring
find_usable_cpus
((${#CPUS[@]} >= 2)) || die "needs two usable cores (server and wrk)"
while ((server_cores > 1 && 2 * server_cores > ${#CPUS[@]})); do
  server_cores=$((server_cores / 2))
done
server_cpu=$(cpu_list 0 "$server_cores")
wrk_threads=$((server_cores * 2))
wrk_cpus=$(cpu_list "$server_cores" "$wrk_threads")
say "$SCENARIO: the server on CPUs $server_cpu, wrk ($wrk_threads threads) on CPUs $wrk_cpus"

make_work_dir profile
mkdir -p "$WORK/page"
make_page "$WORK/page/zelbor.html" 1024
port=$(free_port)
start_zelbor "$port" "$WORK/page" "$server_cpu" "$WORK/zelbor.log"
check_server zelbor "$port" "$WORK/page/zelbor.html"
server=$SERVER_PID

drive() { # seconds; prints the number of requests wrk completed
  taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$CONNECTIONS" -d "${1}s" \
    "${close_header[@]}" "http://127.0.0.1:$port/" |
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
