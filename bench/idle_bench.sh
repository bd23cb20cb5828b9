#!/usr/bin/env bash
# Idle-memory benchmark: how many bytes of resident memory an idle keep-alive connection costs
# the server. Opens CONNECTIONS connections (10000), each after one request, and compares the
# server's VmRSS before and after; then, in a fresh server, as many connections that never send
# a byte (a client that connects and waits). nginx is measured the same way (its workers'
# VmRSS) for scale.
#
#   bench/idle_bench.sh            (or: make bench-idle)
#
# Settings (environment): CONNECTIONS (10000), WORKERS (cores for the server and nginx
# workers, 2), NGINX (1 to measure nginx too, 0 not to), BASELINE (a git ref: also build that
# commit and measure it as "zelbor-base"), ZELBOR_ENV ("NAME=value ..." added to the
# environment of the zelbor processes), BASE_ENV (the same for the baseline only; ZELBOR_ENV
# when unset), BUILD_DIR (build/bench-release), RESULTS_DIR (bench/results), JOBS (compilers, 6).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS=${CONNECTIONS:-10000}
WORKERS=${WORKERS:-2}
NGINX=${NGINX:-1}
BASELINE=${BASELINE:-}
ZELBOR_ENV=${ZELBOR_ENV:-}
BASE_ENV=${BASE_ENV-$ZELBOR_ENV}
ZELBOR_TRANSPORT=${ZELBOR_TRANSPORT:-}
BASE_TRANSPORT=${BASE_TRANSPORT-$ZELBOR_TRANSPORT}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}

need_packages curl:curl taskset:util-linux
[[ $NGINX == 1 ]] && need_packages nginx:nginx-light
build_release -DZELBOR_BENCH=ON
build_targets zelbor idle_connections without_io_uring
CLIENT=$BUILD_DIR/bench/idle_connections
BASE_BIN="" BASE_LABEL=""
if [[ -n $BASELINE ]]; then
  say "building the baseline $BASELINE"
  build_baseline "$BASELINE"
fi

find_usable_cpus
((WORKERS <= ${#CPUS[@]})) || WORKERS=${#CPUS[@]}
server_cpus=$(cpu_list 0 "$WORKERS")

# Each side needs a descriptor per connection, plus some.
hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && ((hard < CONNECTIONS + 100)); then
  die "the open-files limit ($hard) is below $CONNECTIONS connections; raise it (ulimit -Hn)"
fi
ulimit -n "$hard"

make_work_dir idle
mkdir -p "$WORK/page" "$RESULTS_DIR"
make_page "$WORK/page/zelbor.html" 1024

say "$CONNECTIONS idle keep-alive connections, each after one request for a 1 KiB page, then as many"
say "that never send a byte;"
say "servers on CPUs $server_cpus ($CPU_NOTE)"

# Prints "bytes_per_connection rss_before rss_after closed_by_server".
measure() { # name port pids [silent]
  local out
  out=$("$CLIENT" "$2" "$3" "$CONNECTIONS" 0 ${4:+"$4"}) || die "$1: $out"
  awk '{v[$1] = $2} END {print v["bytes_per_connection"], v["rss_before"], v["rss_after"], v["closed_by_server"]}' <<< "$out"
}

# Both measures of one server, in a fresh process each: after one request, and silent.
measure_both() { # name start-command...
  local name=$1 kind
  shift
  for kind in used silent; do
    port=$(free_port)
    "$@"
    check_server "$name" "$port" "$WORK/page/zelbor.html"
    RESULT[$name/$kind]=$(measure "$name" "$port" "$(server_pids "$name")" \
      "$([[ $kind == silent ]] && echo silent)")
    stop_started
  done
}
server_pids() { # name
  if [[ $1 == nginx ]]; then nginx_workers "$SERVER_PID"; else echo "$SERVER_PID"; fi
}

declare -A RESULT
measure_both zelbor eval 'start_zelbor "$port" "$WORK/page" "$server_cpus" "$WORK/zelbor.log"'
if [[ -n $BASELINE ]]; then
  measure_both zelbor-base eval 'start_zelbor "$port" "$WORK/page" "$server_cpus" \
    "$WORK/zelbor-base.log" "$BASE_BIN" "$BASE_ENV" "$BASE_TRANSPORT"'
fi
if [[ $NGINX == 1 ]]; then
  mkdir -p "$WORK/nginx"
  measure_both nginx eval 'write_nginx_conf "$WORK/nginx/nginx.conf" "$WORK/nginx" "$port" \
    "$WORK/page" "$WORKERS" off && start_nginx "$WORK/nginx/nginx.conf" "$WORK/nginx" "$port" \
    "$server_cpus"'
fi

report=$RESULTS_DIR/idle.md
{
  echo "# Idle-memory benchmark: latest run"
  echo
  echo "Made by \`bench/idle_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $CONNECTIONS idle keep-alive"
  echo "connections, each after one request for a 1 KiB page; VmRSS of the server (of nginx's"
  echo "workers) before and after, servers on CPUs $server_cpus; zelbor commit"
  echo "$(git -C "$REPO_DIR" rev-parse --short HEAD 2> /dev/null || echo unknown), $(nginx -v 2>&1 | sed 's/^nginx version: //')."
  [[ -n $BASELINE ]] && echo "zelbor-base: the baseline $BASE_LABEL."
  [[ -n $ZELBOR_ENV ]] && echo "zelbor ran with $ZELBOR_ENV in its environment."
  [[ -n $ZELBOR_TRANSPORT ]] && echo "zelbor ran with the $ZELBOR_TRANSPORT transport."
  [[ -n $BASELINE && $BASE_TRANSPORT != "$ZELBOR_TRANSPORT" ]] && echo "zelbor-base ran with the ${BASE_TRANSPORT:-default} transport."
  [[ -n $BASELINE && $BASE_ENV != "$ZELBOR_ENV" ]] && echo "zelbor-base ran with ${BASE_ENV:-nothing} added to its environment."
  echo
  echo "Silent: connections that never sent a byte, each in a fresh server process."
  echo
  echo "| Server | bytes per idle connection | VmRSS before | VmRSS after | closed by the server |"
  echo "|---|---|---|---|---|"
} > "$report"
for name in zelbor zelbor-base nginx; do
  for kind in used silent; do
    [[ -n ${RESULT[$name/$kind]:-} ]] || continue
    read -r per before after closed <<< "${RESULT[$name/$kind]}"
    label=$name
    [[ $kind == silent ]] && label="$name, silent"
    printf '%-19s %8.1f bytes per idle connection (VmRSS %d KiB -> %d KiB, %s closed by the server)\n' \
      "$label" "$per" "$((before / 1024))" "$((after / 1024))" "$closed"
    printf '| %s | %.0f | %d KiB | %d KiB | %s |\n' "$label" "$per" "$((before / 1024))" \
      "$((after / 1024))" "$closed" >> "$report"
  done
done
say "wrote $report"
