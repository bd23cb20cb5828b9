#!/usr/bin/env bash
# Mass-close memory benchmark: what the server holds when every client closes at once. Each run
# starts a fresh server on W cores (4); wrk, on every other usable core, keeps CONNECTIONS
# keep-alive connections (4,096) busy with a page of PAGE_BYTES (1 MiB) for DURATION seconds (5)
# and then closes them all together, many with a request of theirs still to be answered. The
# server's VmRSS is read every 50 ms from the start of wrk until 2 s after wrk has ended; the
# table gives its peak while wrk ran, its peak from the close on, VmHWM, and VmRSS at the end, for
# zelbor with its default transport, with epoll (io_uring refused), and with `BASELINE=<ref>` an
# older build with each. Memory, not timing: it may run beside other work.
#
#   bench/close_bench.sh            (or: make bench-close)
#
# Settings (environment): CONNECTIONS (4096), PAGE_BYTES (1048576), DURATION (5), ROUNDS (2),
# W (cores for the server, 4), WRK_CORES (every usable core not given to the server), WRK_THREADS
# (one per wrk core unless set), BASELINE (a git ref: also build that commit and measure it as
# "zelbor-base"), BUILD_DIR (build/bench-release), RESULTS_DIR (bench/results), JOBS (compilers, 6).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS=${CONNECTIONS:-4096}
PAGE_BYTES=${PAGE_BYTES:-1048576}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-2}
W=${W:-4}
BASELINE=${BASELINE:-}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}

need_packages wrk:wrk curl:curl taskset:util-linux
build_release
build_targets zelbor without_io_uring
BASE_BIN="" BASE_LABEL=""
if [[ -n $BASELINE ]]; then
  say "building the baseline $BASELINE"
  build_baseline "$BASELINE"
fi
find_usable_cpus
((${#CPUS[@]} >= W + 1)) || die "needs $((W + 1)) usable cores (W=$W for the server, one or more for wrk)"
WRK_CORES=${WRK_CORES:-$((${#CPUS[@]} - W))}
((W + WRK_CORES <= ${#CPUS[@]})) || die "W=$W and WRK_CORES=$WRK_CORES need more than ${#CPUS[@]} usable cores"
WRK_THREADS=${WRK_THREADS:-$WRK_CORES}
hard=$(ulimit -Hn)
[[ $hard == unlimited ]] || ((hard >= CONNECTIONS + 100)) ||
  die "$CONNECTIONS connections need a higher open-files limit than $hard (ulimit -Hn)"
server_cpus=$(cpu_list 0 "$W")
wrk_cpus=$(cpu_list "$W" "$WRK_CORES")

make_work_dir close
mkdir -p "$WORK/page" "$RESULTS_DIR"
make_page "$WORK/page/zelbor.html" "$PAGE_BYTES"

# name binary transport
servers=("zelbor $ZELBOR_BIN default" "zelbor-epoll $ZELBOR_BIN epoll")
if [[ -n $BASELINE ]]; then
  servers+=("zelbor-base $BASE_BIN default" "zelbor-base-epoll $BASE_BIN epoll")
fi
say "machine: $(nproc) CPUs online to this process; $CPU_NOTE"
say "$CONNECTIONS connections to a $((PAGE_BYTES / 1024)) KiB page for $DURATION s, then all closed;" \
  "$ROUNDS rounds; server on CPUs $server_cpus, wrk ($WRK_THREADS threads) on CPUs $wrk_cpus"

kib_of() { # field pid
  awk -v field="$1:" '$1 == field {print $2}' "/proc/$2/status" 2> /dev/null
}

# Microseconds of the wall clock.
now_us() { echo "${EPOCHREALTIME/./}"; }

# Runs wrk against `port` and watches the server `pid`; prints "during after end hwm" in KiB:
# VmRSS at its highest while wrk ran (until a quarter of a second before its DURATION is up,
# when it stops and closes its connections) and from then until 2 s after wrk has ended, VmRSS
# at the end, VmHWM. wrk marks its end in a file: a child that has exited stays a zombie, which
# kill -0 still finds.
measure() { # port pid
  local port=$1 pid=$2 done=$WORK/wrk.done rss during=0 after=0 start closing ended="" i
  rm -f "$done"
  start=$(now_us)
  closing=$((start + DURATION * 1000000 - 250000))
  (
    ulimit -n "$hard"
    taskset -c "$wrk_cpus" wrk -t "$WRK_THREADS" -c "$CONNECTIONS" -d "${DURATION}s" \
      "http://127.0.0.1:$port/" > "$WORK/wrk.out" 2>&1 || true
    touch "$done"
  ) &
  local client=$!
  # Bounded: wrk ends after DURATION (and its own timeouts), and the watch 2 s later.
  for ((i = 0; i < (DURATION + 60) * 20; i++)); do
    rss=$(kib_of VmRSS "$pid")
    [[ -n $rss ]] || break # the server has gone
    if (($(now_us) < closing)); then
      ((rss > during)) && during=$rss
    else
      ((rss > after)) && after=$rss
      [[ -z $ended && -e $done ]] && ended=$(now_us)
      [[ -n $ended ]] && (($(now_us) - ended >= 2000000)) && break
    fi
    sleep 0.05
  done
  wait "$client" 2> /dev/null || true
  echo "$during $after ${rss:-0} $(kib_of VmHWM "$pid")"
}

declare -A PEAKS
for ((round = 1; round <= ROUNDS; round++)); do
  for server in "${servers[@]}"; do
    read -r name binary transport <<< "$server"
    port=$(free_port)
    start_zelbor "$port" "$WORK/page" "$server_cpus" "$WORK/$name.log" "$binary" "" "$transport"
    check_server "$name" "$port" "$WORK/page/zelbor.html"
    read -r during after end hwm <<< "$(measure "$port" "$SERVER_PID")"
    kill -0 "$SERVER_PID" 2> /dev/null || die "$name died during the run (killed for memory?)"
    stop_started
    printf '%-18s round %d: VmRSS %7d KiB while wrk ran, %7d KiB at most from its close, VmHWM %7d KiB, %6d KiB 2 s after (%s)\n' \
      "$name" "$round" "$during" "$after" "$hwm" "$end" \
      "$(awk '/Requests\/sec/ {print $2 " req/s"}' "$WORK/wrk.out")"
    PEAKS[$name]+="$during $after $hwm $end;"
  done
done

# The highest of the rounds for each column.
worst() { # "a b c d;a b c d;..."
  tr ';' '\n' <<< "$1" | awk 'NF == 4 {
      for (i = 1; i <= 4; i++) if ($i > m[i]) m[i] = $i
    } END {printf "%d %d %d %d", m[1], m[2], m[3], m[4]}'
}

report=$RESULTS_DIR/close.md
{
  echo "# Mass-close memory benchmark: latest run"
  echo
  echo "Made by \`bench/close_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): wrk keeps $CONNECTIONS keep-alive"
  echo "connections to a $((PAGE_BYTES / 1024)) KiB page busy for $DURATION s and closes them all at once; the server's"
  echo "VmRSS is read every 50 ms until 2 s after. Server on CPUs $server_cpus, wrk ($WRK_THREADS threads) on"
  echo "CPUs $wrk_cpus ($CPU_NOTE); zelbor commit"
  echo "$(git -C "$REPO_DIR" rev-parse --short HEAD 2> /dev/null || echo unknown). The highest of $ROUNDS rounds."
  [[ -n $BASELINE ]] && echo "zelbor-base: the baseline $BASE_LABEL."
  echo
  echo "| Server | VmRSS while wrk ran | VmRSS from its close | VmHWM | VmRSS 2 s after |"
  echo "|---|---|---|---|---|"
  for server in "${servers[@]}"; do
    read -r name _ <<< "$server"
    read -r during after hwm end <<< "$(worst "${PEAKS[$name]}")"
    echo "| $name | $((during / 1024)) MiB | $((after / 1024)) MiB | $((hwm / 1024)) MiB | $((end / 1024)) MiB |"
  done
} > "$report"
say "wrote $report"
