#!/usr/bin/env bash
# Burst benchmark: how long a burst of new connections waits to be taken. Each run starts a
# fresh server and has wrk open CONNECTIONS connections (4096) at once, each asking for the 1 KiB
# page as soon as it is connected, for DURATION seconds (2). The runs are short, so the wait
# of the last connections of the burst (queued in the listen backlog until a loop accepts them)
# is most of what the p99 and the maximum latency show. zelbor with its default transport and
# with epoll, nginx, and on request an older build take turns in every round.
#
#   bench/burst_bench.sh
#
# Settings (environment): CONNECTIONS (4096), DURATION (2), ROUNDS (5), W (cores for the
# servers, 4), WRK_CORES (cores for wrk: by default every usable core not given to the servers,
# since a client on few cores hides how long the last of a burst waits), WRK_THREADS (one per
# wrk core unless set), BASELINE (a git ref: also build that commit and measure it as "zelbor-base"),
# BUILD_DIR (build/bench-release), RESULTS_DIR (bench/results), JOBS (compilers, 6).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS=${CONNECTIONS:-4096}
DURATION=${DURATION:-2}
ROUNDS=${ROUNDS:-5}
W=${W:-4}
BASELINE=${BASELINE:-}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}

need_packages nginx:nginx-light wrk:wrk curl:curl taskset:util-linux
build_release
build_targets zelbor without_io_uring
BASE_BIN=""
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

make_work_dir burst
mkdir -p "$WORK/page" "$RESULTS_DIR"
make_page "$WORK/page/zelbor.html" 1024

servers=(zelbor zelbor-epoll nginx)
[[ -n $BASELINE ]] && servers+=(zelbor-base)
say "machine: $(nproc) CPUs online to this process; $CPU_NOTE"
say "burst of $CONNECTIONS connections, runs of $DURATION s from a fresh start, $ROUNDS rounds;" \
  "servers on CPUs $server_cpus, wrk ($WRK_THREADS threads) on CPUs $wrk_cpus"

# Latency text from wrk ("812.00us", "1.25ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.1f", n }'
}

start_server() { # name port
  case $1 in
    zelbor) start_zelbor "$2" "$WORK/page" "$server_cpus" "$WORK/$1.log" "$ZELBOR_BIN" "" ;;
    zelbor-epoll)
      start_zelbor "$2" "$WORK/page" "$server_cpus" "$WORK/$1.log" "$ZELBOR_BIN" "" epoll
      ;;
    zelbor-base) start_zelbor "$2" "$WORK/page" "$server_cpus" "$WORK/$1.log" "$BASE_BIN" "" ;;
    nginx)
      mkdir -p "$WORK/nginx"
      write_nginx_conf "$WORK/nginx/nginx.conf" "$WORK/nginx" "$2" "$WORK/page" "$W" off
      start_nginx "$WORK/nginx/nginx.conf" "$WORK/nginx" "$2" "$server_cpus"
      ;;
  esac
}

RAW=$WORK/raw.tsv
: > "$RAW"
for ((round = 1; round <= ROUNDS; round++)); do
  for server in "${servers[@]}"; do
    port=$(free_port)
    start_server "$server" "$port"
    check_server "$server" "$port" "$WORK/page/zelbor.html"
    out=$( (ulimit -n "$hard" && exec taskset -c "$wrk_cpus" wrk -t "$WRK_THREADS" -c "$CONNECTIONS" \
      -d "${DURATION}s" --timeout 5s --latency "http://127.0.0.1:$port/") 2>&1) ||
      die "wrk failed against $server: $out"
    stop_started
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<< "$out")
    p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<< "$out")")
    p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<< "$out")")
    max=$(to_ms "$(awk '$1 == "Latency" {print $4; exit}' <<< "$out")")
    errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<< "$out")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$rps" "$p50" "$p99" "$max" "${errors:-0}" >> "$RAW"
    printf '  round %s %-13s %9.0f req/s  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  socket errors %s\n' \
      "$round" "$server" "$rps" "$p50" "$p99" "$max" "${errors:-0}"
  done
done

median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
column_of() { awk -F'\t' -v s="$1" -v c="$2" '$1 == s {print $c}' "$RAW" | median; }
worst_of() { awk -F'\t' -v s="$1" -v c="$2" '$1 == s {print $c}' "$RAW" | sort -g | tail -1; }
{
  echo "# Burst of new connections"
  echo
  echo "$(nproc) CPUs online; servers on CPUs $server_cpus, wrk ($WRK_THREADS threads) on CPUs $wrk_cpus." \
    "$CONNECTIONS connections opened at once against a freshly started server, runs of" \
    "$DURATION s, medians of $ROUNDS rounds (the worst p99 and maximum of the rounds in brackets)."
  [[ -n $BASELINE ]] && echo "zelbor-base is $BASE_LABEL."
  echo
  echo "| Server | req/s | p50 ms | p99 ms | max ms |"
  echo "|---|---|---|---|---|"
  for server in "${servers[@]}"; do
    printf '| %s | %.0f | %s | %s (%s) | %s (%s) |\n' "$server" "$(column_of "$server" 2)" \
      "$(column_of "$server" 3)" "$(column_of "$server" 4)" "$(worst_of "$server" 4)" \
      "$(column_of "$server" 5)" "$(worst_of "$server" 5)"
  done
} > "$RESULTS_DIR/burst.md"
say ""
cat "$RESULTS_DIR/burst.md"
say "wrote $RESULTS_DIR/burst.md"
