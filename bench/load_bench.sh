#!/usr/bin/env bash
# Load benchmark: zelbor against nginx doing the same job (status 418 and the bytes of
# zelbor.html, the file opened and read for every request), both pinned to the same cores and
# driven by wrk from other cores in alternating runs, so that drift of the machine hits both.
# Two floor servers (the job's system calls only, over epoll and over io_uring) and, on
# request, an older build of zelbor run in the same rounds.
#
#   bench/load_bench.sh            (or: make bench-load)
#
# Settings (environment): DURATION seconds per run (10), ROUNDS per scenario (3), WARMUP
# seconds per server before the first round (2), SCENARIOS (all: "S1 S2 ... S10"; "connections"
# is S10 S2 S8 S9, the 1 KiB keep-alive scenarios on 4 cores that the connections chart draws),
# EPOLL (1: also measure this zelbor with io_uring refused, the fallback that the default
# transport must never lose to; 0: skip it), FLOOR (1: also measure bench/floor_server.cc, the least a server can do for this job; 0: skip
# it), URING_FLOOR (1: also measure bench/uring_floor_server.cc, the same over io_uring, where
# liburing is installed; 0: skip it), BASELINE (a git ref: also build that commit and measure it
# as "zelbor-base"), ZELBOR_ENV ("NAME=value ..." added to the environment of the zelbor
# processes), BASE_ENV (the same for the baseline only; ZELBOR_ENV when unset), ZELBOR_TRANSPORT
# and BASE_TRANSPORT ("epoll" runs that zelbor with io_uring refused; BASE_TRANSPORT is
# ZELBOR_TRANSPORT when unset), BUILD_DIR
# (build/bench-release), SOURCE_DIR (the tree to build, this repository), RESULTS_DIR
# (bench/results), BENCH_CPUS (a CPU list to use instead of all the usable ones),
# S3_CONNECTIONS (64), WRK_CORES (cores for wrk: by default every usable core not given to the
# server, so that a client on too few cores cannot hide a fault of the server that only a
# parallel client shows), WRK_THREADS (wrk's threads: one per wrk core unless set), JOBS
# (compilers, 6).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
WARMUP=${WARMUP:-2}
SCENARIOS=${SCENARIOS:-"S1 S2 S3 S4 S5 S6 S7 S8 S9 S10"}
SCENARIOS=${SCENARIOS//connections/S10 S2 S8 S9}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}
S3_CONNECTIONS=${S3_CONNECTIONS:-64}
EPOLL=${EPOLL:-1}
FLOOR=${FLOOR:-1}
URING_FLOOR=${URING_FLOOR:-1}
BASELINE=${BASELINE:-}
ZELBOR_ENV=${ZELBOR_ENV:-}
BASE_ENV=${BASE_ENV-$ZELBOR_ENV}
ZELBOR_TRANSPORT=${ZELBOR_TRANSPORT:-}
BASE_TRANSPORT=${BASE_TRANSPORT-$ZELBOR_TRANSPORT}

# name page_bytes connections wanted_W close_per_request target_ratio description
declare -A SCENARIO=(
  [S1]="1024 64 1 0 1.25 1 KiB page, 64 keep-alive connections"
  [S2]="1024 512 4 0 1.55 1 KiB page, 512 keep-alive connections"
  [S3]="1024 $S3_CONNECTIONS 4 1 1.00 1 KiB page, a new connection per request"
  [S4]="65536 64 4 0 1.15 64 KiB page (chunked), 64 keep-alive connections"
  [S5]="16384 64 4 0 1.00 16 KiB page, 64 keep-alive connections"
  [S6]="262144 64 4 0 1.20 256 KiB page, 64 keep-alive connections"
  [S7]="1048576 64 4 0 0.95 1 MiB page, 64 keep-alive connections"
  [S8]="1024 4096 4 0 - 1 KiB page, 4096 keep-alive connections"
  # 16,000: wrk and each server hold a descriptor per connection, and the hard limit of the
  # machines this runs on is 20,000 per process, which cannot be raised there.
  [S9]="1024 16000 4 0 - 1 KiB page, 16000 keep-alive connections"
  # S1's connections on S2's cores: the first point of the connections chart (S10 S2 S8 S9).
  [S10]="1024 64 4 0 - 1 KiB page, 64 keep-alive connections"
)
for name in $SCENARIOS; do
  [[ -n ${SCENARIO[$name]:-} ]] || die "unknown scenario $name"
done
# Every connection is a descriptor in wrk and in the server, so the hard open-files limit caps
# the connections a scenario can have: one that needs more is left out, saying so, before
# anything is measured.
hard_files=$(ulimit -Hn)
kept="" LIMIT_NOTES=()
for name in $SCENARIOS; do
  [[ " $kept " == *" $name "* ]] && continue # named twice ("S2 connections")
  read -r _ conns _ <<< "${SCENARIO[$name]}"
  if [[ $hard_files != unlimited ]] && ((hard_files < conns + 100)); then
    LIMIT_NOTES+=("$name left out: its $conns connections need $((conns + 100)) descriptors in wrk and in each server, and the hard open-files limit is $hard_files (ulimit -Hn)")
  else
    kept+=" $name"
  fi
done
SCENARIOS=${kept# }
[[ -n $SCENARIOS ]] || die "${LIMIT_NOTES[*]}"

need_packages nginx:nginx-light wrk:wrk gnuplot:gnuplot-nox curl:curl taskset:util-linux
[[ $URING_FLOOR == 1 ]] && want_packages /usr/include/liburing.h:liburing-dev
build_release -DZELBOR_BENCH=ON
build_targets zelbor floor_server without_io_uring
if [[ $URING_FLOOR == 1 ]]; then
  if has_uring_floor; then
    build_targets uring_floor_server
  else
    say "note: liburing not found, so no io_uring floor (URING_FLOOR=0 skips it without this note)"
    URING_FLOOR=0
  fi
fi
BASE_BIN="" BASE_LABEL=""
if [[ -n $BASELINE ]]; then
  say "building the baseline $BASELINE"
  build_baseline "$BASELINE"
fi

find_usable_cpus
usable=${#CPUS[@]}
# Each side gets about half of the cores when there are too few for a scenario.
half=$((usable / 2))
((half >= 1)) || half=1

make_work_dir load

mkdir -p "$RESULTS_DIR"
for name in $SCENARIOS; do
  size=${SCENARIO[$name]%% *}
  if [[ ! -f $WORK/page-$size/zelbor.html ]]; then
    mkdir -p "$WORK/page-$size"
    make_page "$WORK/page-$size/zelbor.html" "$size"
  fi
done
RAW=$WORK/raw.tsv
: > "$RAW"
NOTES=(${LIMIT_NOTES[@]+"${LIMIT_NOTES[@]}"})
for note in "${NOTES[@]}"; do say "note: $note"; done
[[ -n $ZELBOR_ENV ]] && NOTES+=("zelbor ran with $ZELBOR_ENV in its environment")
[[ -n $ZELBOR_TRANSPORT ]] && NOTES+=("zelbor ran with the $ZELBOR_TRANSPORT transport")
[[ -n $BASELINE && $BASE_TRANSPORT != "$ZELBOR_TRANSPORT" ]] &&
  NOTES+=("zelbor-base ran with the ${BASE_TRANSPORT:-default} transport")
[[ -n $BASELINE && $BASE_ENV != "$ZELBOR_ENV" ]] &&
  NOTES+=("zelbor-base ran with ${BASE_ENV:-nothing} added to its environment")

# The servers of a scenario, in the order they take turns.
servers_of() { # scenario
  local list=(zelbor)
  [[ $EPOLL == 1 && $ZELBOR_TRANSPORT != epoll ]] && list+=(zelbor-epoll)
  [[ -n $BASELINE ]] && list+=(zelbor-base)
  list+=(nginx)
  [[ $1 == S4 ]] && list+=(nginx-sendfile-on)
  [[ $FLOOR == 1 ]] && list+=(floor)
  [[ $URING_FLOOR == 1 ]] && list+=(floor-uring)
  echo "${list[@]}"
}

# Seconds the measuring takes: every server's warm-up and rounds, and about two seconds per
# server to start, check and stop it.
estimate=0
for name in $SCENARIOS; do
  read -r -a list <<< "$(servers_of "$name")"
  estimate=$((estimate + ${#list[@]} * (WARMUP + ROUNDS * DURATION + 2)))
done

# With a new connection per request (S3) the connection-tracking table, which keeps every
# connection for 120 s after it closed, fills within seconds and then drops new connections'
# first packets, for every server alike. The script leaves the machine's settings alone.
conntrack_max=$(cat /proc/sys/net/netfilter/nf_conntrack_max 2> /dev/null || true)
if [[ " $SCENARIOS " == *" S3 "* && -n $conntrack_max ]] && ((conntrack_max < 2097152)); then
  say "note: nf_conntrack_max is $conntrack_max; S3 may fill it and lose connections (the last full run raised it: sysctl -w net.netfilter.nf_conntrack_max=2097152)"
fi

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
say "machine: $(nproc) CPUs online to this process; $CPU_NOTE"
say "runs: $DURATION s each, $ROUNDS rounds, alternating servers; load average $(cut -d' ' -f1-3 /proc/loadavg)"
if ((estimate < 90)); then
  say "this takes about $estimate s"
else
  say "this takes about $(((estimate + 30) / 60)) minutes"
fi

# Latency text from wrk ("812.00us", "1.25ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# Runs wrk once and appends "scenario server round req/s p99_ms errors non418" to RAW.
run_wrk() { # scenario server round port connections threads cpus close duration
  local scenario=$1 server=$2 round=$3 port=$4 conns=$5 threads=$6 cpus=$7 close=$8 duration=$9
  local args=(-t "$threads" -c "$conns" -d "${duration}s" --timeout 5s --latency)
  [[ $close == 1 ]] && args+=(-H "Connection: close")
  local out
  # A descriptor per connection: thousands of them need the hard open-files limit.
  out=$( (ulimit -n "$(ulimit -Hn)" && exec taskset -c "$cpus" wrk "${args[@]}" \
    "http://127.0.0.1:$port/") 2>&1) ||
    die "wrk failed against $server: $out"
  [[ $round == warmup ]] && return 0
  local rps p99 errors requests non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<< "$out")
  p99=$(awk '$1 == "99%" {print $2}' <<< "$out")
  requests=$(awk '/requests in/ {print $1}' <<< "$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<< "$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<< "$out")
  [[ -n $rps && -n $p99 ]] || die "could not read wrk's output: $out"
  # Every reply must be a 418: wrk counts them as non-2xx.
  local other=$((requests - ${non2xx:-0}))
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scenario" "$server" "$round" "$rps" "$(to_ms "$p99")" \
    "${errors:-0}" "$other" >> "$RAW"
  printf '  %-3s round %s %-17s %10.0f req/s  p99 %8.3f ms  socket errors %s%s\n' "$scenario" \
    "$round" "$server" "$rps" "$(to_ms "$p99")" "${errors:-0}" \
    "$( ((other > 0)) && echo "  ($other replies not 418!)")"
}

run_scenario() { # name
  local name=$1
  read -r size conns want_w close target desc <<< "${SCENARIO[$name]}"
  local w=$want_w
  if ((w > half)); then
    w=$half
    NOTES+=("$name: W scaled down from $want_w to $w ($usable usable cores; server and wrk get about half each)")
  fi
  local wrk_cores=${WRK_CORES:-$((usable - w))}
  ((wrk_cores > usable - w)) && wrk_cores=$((usable - w))
  local server_cpus wrk_cpus
  server_cpus=$(cpu_list 0 "$w")
  if ((wrk_cores >= 1)); then
    wrk_cpus=$(cpu_list "$w" "$wrk_cores")
  else
    wrk_cores=1
    wrk_cpus=$server_cpus
    NOTES+=("$name: only one usable core, wrk shares it with the server")
  fi
  local threads=${WRK_THREADS:-$wrk_cores}
  ((threads > conns)) && threads=$conns
  say ""
  say "$name: $desc; W=$w (server and nginx on CPUs $server_cpus, wrk $threads threads on CPUs $wrk_cpus)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$w" "$conns" "$server_cpus" "$wrk_cpus" "$target" \
    "$desc" >> "$WORK/scenarios.tsv"
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$w" "$conns" "$size" "$close" >> "$WORK/shapes.tsv"

  local docroot=$WORK/page-$size page=$WORK/page-$size/zelbor.html
  local candidates servers=() ports=()
  read -r -a candidates <<< "$(servers_of "$name")"
  local server port
  for server in "${candidates[@]}"; do
    port=$(free_port)
    case $server in
      zelbor) start_zelbor "$port" "$docroot" "$server_cpus" "$WORK/$name-zelbor.log" ;;
      zelbor-epoll)
        start_zelbor "$port" "$docroot" "$server_cpus" "$WORK/$name-zelbor-epoll.log" \
          "$ZELBOR_BIN" "$ZELBOR_ENV" epoll
        ;;
      zelbor-base)
        start_zelbor "$port" "$docroot" "$server_cpus" "$WORK/$name-zelbor-base.log" \
          "$BASE_BIN" "$BASE_ENV" "$BASE_TRANSPORT"
        ;;
      floor)
        start_floor "$port" "$docroot" "$server_cpus" "$WORK/$name-floor.log" \
          "$( ((close)) && echo close)"
        ;;
      floor-uring)
        if ! start_uring_floor "$port" "$docroot" "$server_cpus" "$WORK/$name-floor-uring.log"; then
          NOTES+=("the io_uring floor did not start (io_uring refused?); skipped from $name on")
          URING_FLOOR=0
          continue
        fi
        ;;
      nginx | nginx-sendfile-on)
        local prefix=$WORK/$name-$server sendfile=off
        [[ $server == nginx-sendfile-on ]] && sendfile=on
        mkdir -p "$prefix"
        write_nginx_conf "$prefix/nginx.conf" "$prefix" "$port" "$docroot" "$w" "$sendfile"
        start_nginx "$prefix/nginx.conf" "$prefix" "$port" "$server_cpus"
        ;;
    esac
    check_server "$server" "$port" "$page"
    servers+=("$server")
    ports+=("$port")
  done
  local i round
  for i in "${!servers[@]}"; do
    run_wrk "$name" "${servers[i]}" warmup "${ports[i]}" "$conns" "$threads" "$wrk_cpus" "$close" "$WARMUP"
  done
  for ((round = 1; round <= ROUNDS; round++)); do
    for i in "${!servers[@]}"; do
      run_wrk "$name" "${servers[i]}" "$round" "${ports[i]}" "$conns" "$threads" "$wrk_cpus" \
        "$close" "$DURATION"
    done
  done
  stop_started
}

: > "$WORK/scenarios.tsv"
printf 'scenario\tW\tconnections\tpage_bytes\tclose\n' > "$WORK/shapes.tsv"
for name in $SCENARIOS; do
  run_scenario "$name"
done


median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
stat_of() { # scenario server column(4 = req/s, 5 = p99)
  awk -F'\t' -v s="$1" -v n="$2" -v c="$3" '$1 == s && $2 == n {print $c}' "$RAW" | median
}
# a / b to two places, or "-" when either is missing.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'; }
# Median req/s (rounded) and p99 of every server that ran, "-" for those that did not.
declare -A RPS P99
ALL_SERVERS=(zelbor zelbor-epoll zelbor-base nginx nginx-sendfile-on floor floor-uring)
while IFS=$'\t' read -r name _; do
  for server in "${ALL_SERVERS[@]}"; do
    RPS[$name/$server]=- P99[$name/$server]=-
    if grep -q "^$name	$server	" "$RAW"; then
      RPS[$name/$server]=$(stat_of "$name" "$server" 4 | awk '{printf "%.0f", $1}')
      P99[$name/$server]=$(stat_of "$name" "$server" 5)
    fi
  done
done < "$WORK/scenarios.tsv"
# True when `server` ran in any scenario.
ran() { grep -q "^[^	]*	$1	" "$RAW"; }

SUMMARY=() BASE_SUMMARY=()
met=0 targets=0 p99_ok=0 total=0
say ""
say "results (median of $ROUNDS runs of $DURATION s):"
while IFS=$'\t' read -r name w conns server_cpus wrk_cpus target desc; do
  z=${RPS[$name/zelbor]} n=${RPS[$name/nginx]} zp=${P99[$name/zelbor]} np=${P99[$name/nginx]}
  r=$(ratio "$z" "$n")
  ok=-
  if [[ $target != - ]]; then
    ok=$(awk -v r="$r" -v t="$target" 'BEGIN {print (r >= t) ? "yes" : "no"}')
    targets=$((targets + 1))
    [[ $ok == yes ]] && met=$((met + 1))
  fi
  pok=$(awk -v a="$zp" -v b="$np" 'BEGIN {print (a <= b) ? "yes" : "no"}')
  total=$((total + 1))
  [[ $pok == yes ]] && p99_ok=$((p99_ok + 1))
  printf '  %s W=%s: zelbor %8.0f req/s p99 %7.3f ms | nginx %8.0f req/s p99 %7.3f ms | ratio %sx (%s) p99 not above nginx: %s\n' \
    "$name" "$w" "$z" "$zp" "$n" "$np" "$r" \
    "$([[ $target == - ]] && echo "no target" || echo "target $target: $ok")" "$pok"
  SUMMARY+=("$name ${r}x")
  if [[ ${RPS[$name/zelbor-base]} != - ]]; then
    b=${RPS[$name/zelbor-base]}
    printf '  %s W=%s: zelbor-base %8.0f req/s p99 %7.3f ms | new/base %sx, base/nginx %sx\n' "$name" \
      "$w" "$b" "${P99[$name/zelbor-base]}" "$(ratio "$z" "$b")" "$(ratio "$b" "$n")"
    BASE_SUMMARY+=("$name $(ratio "$z" "$b")x")
  fi
  if [[ ${RPS[$name/nginx-sendfile-on]} != - ]]; then
    printf '  %s W=%s: nginx with sendfile on %8.0f req/s p99 %7.3f ms | ratio %sx\n' "$name" "$w" \
      "${RPS[$name/nginx-sendfile-on]}" "${P99[$name/nginx-sendfile-on]}" \
      "$(ratio "$z" "${RPS[$name/nginx-sendfile-on]}")"
  fi
  for server in zelbor-epoll floor floor-uring; do
    [[ ${RPS[$name/$server]} != - ]] || continue
    f=${RPS[$name/$server]}
    printf '  %s W=%s: %s %8.0f req/s p99 %7.3f ms | %s/nginx %sx, zelbor/%s %sx\n' "$name" "$w" \
      "$server" "$f" "${P99[$name/$server]}" "$server" "$(ratio "$f" "$n")" "$server" "$(ratio "$z" "$f")"
  done
done < "$WORK/scenarios.tsv"
for note in "${NOTES[@]}"; do say "note: $note"; done
summary_line="summary: zelbor/nginx ${SUMMARY[*]}; throughput targets met $met/$targets; p99 not above nginx $p99_ok/$total"
[[ ${#BASE_SUMMARY[@]} -gt 0 ]] && summary_line+="; zelbor/zelbor-base ${BASE_SUMMARY[*]}"
say ""
say "$summary_line"

# The results file and chart.
commit="commit $(git -C "$REPO_DIR" rev-parse --short HEAD 2> /dev/null || echo unknown)"
if [[ $SOURCE_DIR != "$REPO_DIR" ]]; then
  commit="built from $SOURCE_DIR${SOURCE_LABEL:+ ($SOURCE_LABEL)}"
elif [[ -n $(git -C "$REPO_DIR" status --porcelain -- src 2> /dev/null | head -1) ]]; then
  commit+=" with uncommitted changes in src/"
fi
cpu_model=$(awk -F: '/^model name/ {sub(/^ /, "", $2); print $2; exit}' /proc/cpuinfo)
memory=$(awk '/^MemTotal:/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)
nginx_version=$(nginx -v 2>&1 | sed 's/^nginx version: //')
wrk_version=$( (wrk -v 2>&1 || true) | awk 'NR == 1 {print $2}')
# One markdown table row.
row() { # cells...
  local line="|" cell
  for cell in "$@"; do line+=" $cell |"; done
  printf '%s\n' "$line"
}
# 12345 as "12,345"; a p99 in ms to three figures or so ("0.88", "18.6", "302").
commas() { awk -v n="$1" 'BEGIN {if (n == "-") {print n; exit} s = sprintf("%d", n); out = ""
    while (length(s) > 3) {out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3)}
    print s out}'; }
short_ms() { awk -v v="$1" 'BEGIN {if (v == "-") print v; else if (v < 10) printf "%.2f\n", v; else if (v < 100) printf "%.1f\n", v; else printf "%.0f\n", v}'; }
# a / b as "1.23x", or "-".
times() { local r; r=$(ratio "$1" "$2"); if [[ $r == - ]]; then echo -; else echo "${r}x"; fi; }
with_base=0
ran zelbor-base && with_base=1
{
  echo "# Load benchmark: latest run"
  echo
  echo "Made by \`bench/load_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'); see [README.md](../README.md)"
  echo "for what is compared and how to read it."
  echo
  echo "$summary_line"
  echo
  header=(Scenario W Connections "zelbor req/s")
  ((with_base)) && header+=("zelbor-base req/s" "new/base")
  header+=("nginx req/s" "zelbor/nginx" target "zelbor p99 ms")
  ((with_base)) && header+=("base p99 ms")
  header+=("nginx p99 ms")
  row "${header[@]}"
  row "${header[@]//*/---}"
  while IFS=$'\t' read -r name w conns _ _ target _; do
    z=${RPS[$name/zelbor]} n=${RPS[$name/nginx]} zp=${P99[$name/zelbor]} np=${P99[$name/nginx]}
    r=$(ratio "$z" "$n")
    if [[ $target == - ]]; then
      goal="(reported)"
    else
      goal=">= ${target}x ($(awk -v r="$r" -v t="$target" 'BEGIN {print (r >= t) ? "yes" : "no"}'))"
    fi
    cells=("$name" "$w" "$conns" "$z")
    ((with_base)) && cells+=("${RPS[$name/zelbor-base]}" "$(ratio "$z" "${RPS[$name/zelbor-base]}")x")
    cells+=("$n" "**${r}x**" "$goal" "$zp")
    ((with_base)) && cells+=("${P99[$name/zelbor-base]}")
    cells+=("$np ($(awk -v a="$zp" -v b="$np" 'BEGIN {print (a <= b) ? "not above" : "zelbor above"}'))")
    row "${cells[@]}"
    son=${RPS[$name/nginx-sendfile-on]}
    if [[ $son != - ]]; then
      cells=("$name, nginx sendfile on" "$w" "$conns" "$z")
      ((with_base)) && cells+=("${RPS[$name/zelbor-base]}" "")
      cells+=("$son" "$(ratio "$z" "$son")x" "(reported)" "$zp")
      ((with_base)) && cells+=("${P99[$name/zelbor-base]}")
      cells+=("${P99[$name/nginx-sendfile-on]}")
      row "${cells[@]}"
    fi
  done < "$WORK/scenarios.tsv"
  echo
  echo "Medians of $ROUNDS runs of $DURATION s per server and scenario, servers alternating; nginx has"
  echo "sendfile off unless the row says otherwise."
  ((with_base)) && echo "zelbor-base is the baseline, $BASE_LABEL, built and run the same way."
  echo
  floors=()
  ran zelbor-epoll && floors+=(zelbor-epoll)
  ran floor && floors+=(floor)
  ran floor-uring && floors+=(floor-uring)
  if ((${#floors[@]} > 0)); then
    ran zelbor-epoll && echo "zelbor-epoll is the same zelbor with io_uring refused (its fallback transport)."
    echo "The floors: \`bench/floor_server.cc\` (floor) makes only the system calls of the job"
    echo "(receive, open, read, close, one gather write) in one process per core with its own"
    echo "descriptor table; \`bench/uring_floor_server.cc\` (floor-uring) does the same operations"
    echo "through one io_uring per core, every ring accepting from the one listener, with one"
    echo "io_uring_enter per loop turn. Both send a fixed reply head and check nothing in the"
    echo "request. They show the most a server can get out of these cores with this kernel, so"
    echo "what the targets ask of the ratio to nginx can be read against what the kernel allows."
    echo
    header=(Scenario)
    for f in "${floors[@]}"; do header+=("$f req/s" "$f/nginx" "zelbor/$f" "$f p99 ms"); done
    row "${header[@]}"
    row "${header[@]//*/---}"
    while IFS=$'\t' read -r name _; do
      cells=("$name")
      for f in "${floors[@]}"; do
        fr=${RPS[$name/$f]}
        cells+=("$fr" "$(ratio "$fr" "${RPS[$name/nginx]}")x" "$(ratio "${RPS[$name/zelbor]}" "$fr")x" "${P99[$name/$f]}")
      done
      row "${cells[@]}"
    done < "$WORK/scenarios.tsv"
    echo
  fi
  # The rows of the README's table, to paste there after a full run.
  echo "For the README's table:"
  echo
  echo '```'
  while IFS=$'\t' read -r name w _ _ _ _ desc; do
    what=$(sed -E 's/ page//; s/ connections$//; s/a new connection/new connection/;
      s/ \(chunked\)/ chunked/; s/([0-9])([0-9]{3})( |$)/\1,\2\3/g' <<< "$desc")
    z=${RPS[$name/zelbor]} n=${RPS[$name/nginx]}
    row "$name: $what" "$w" "$(commas "$z") ($(short_ms "${P99[$name/zelbor]}"))" \
      "$(commas "$n") ($(short_ms "${P99[$name/nginx]}"))" "$(times "$z" "$n")" \
      "$(times "$z" "${RPS[$name/floor-uring]}")" "$(times "$z" "${RPS[$name/zelbor-epoll]}")"
  done < "$WORK/scenarios.tsv"
  echo '```'
  echo
  echo "![zelbor's ratios per scenario](ratios.png)"
  echo
  echo "![req/s against the number of connections](connections.png)"
  echo
  echo "## Scenarios"
  echo
  while IFS=$'\t' read -r name w conns server_cpus wrk_cpus target desc; do
    echo "- $name: $desc; servers on CPUs $server_cpus, wrk on CPUs $wrk_cpus"
  done < "$WORK/scenarios.tsv"
  for note in "${NOTES[@]}"; do echo "- note: $note"; done
  echo
  echo "## Machine"
  echo
  echo "- CPU: $cpu_model; $CPU_NOTE"
  echo "- memory: $memory; kernel $(uname -r); load average at the start $LOAD_START"
  echo "- zelbor: $commit, release build; $nginx_version; wrk $wrk_version"
  ((with_base)) && echo "- zelbor-base: $BASE_LABEL, release build"
  echo
  echo "## Every run"
  echo
  echo "| Scenario | Server | Round | req/s | p99 ms | socket errors | replies not 418 |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %s | %.0f | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7}' "$RAW"
} > "$RESULTS_DIR/latest.md"
cp "$RAW" "$RESULTS_DIR/latest.tsv"

cp "$WORK/shapes.tsv" "$RESULTS_DIR/latest-scenarios.tsv"
BASE_LABEL=$BASE_LABEL "$BENCH_DIR/plot_load.sh" "$RESULTS_DIR" || say "note: the charts could not be drawn"
say "wrote $RESULTS_DIR/latest.md"
