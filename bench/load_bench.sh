#!/usr/bin/env bash
# Load benchmark: zelbor against nginx doing the same job (status 418 and the bytes of
# zelbor.html, the file opened and read for every request), both pinned to the same cores and
# driven by wrk from other cores in alternating runs, so that drift of the machine hits both.
#
#   bench/load_bench.sh            (or: make bench-load)
#
# Settings (environment): DURATION seconds per run (10), ROUNDS per scenario (3), WARMUP
# seconds per server before the first round (2), SCENARIOS ("S1 S2 S3 S4"), FLOOR (1: also
# measure bench/floor_server.cc, the least a server can do for this job; 0: skip it), BUILD_DIR
# (build/bench-release), SOURCE_DIR (the tree to build, this repository), RESULTS_DIR (bench/results), BENCH_CPUS (a CPU list to use instead
# of all the usable ones), S3_CONNECTIONS (64), WRK_CORES (cores for wrk; W, at least 2).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
WARMUP=${WARMUP:-2}
SCENARIOS=${SCENARIOS:-"S1 S2 S3 S4"}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}
S3_CONNECTIONS=${S3_CONNECTIONS:-64}
FLOOR=${FLOOR:-1}

# name page_bytes connections wanted_W close_per_request target_ratio description
declare -A SCENARIO=(
  [S1]="1024 64 1 0 1.25 1 KiB page, 64 keep-alive connections"
  [S2]="1024 512 4 0 1.55 1 KiB page, 512 keep-alive connections"
  [S3]="1024 $S3_CONNECTIONS 4 1 1.00 1 KiB page, a new connection per request"
  [S4]="65536 64 4 0 1.15 64 KiB page (chunked), 64 keep-alive connections"
)

need_packages nginx:nginx-light wrk:wrk gnuplot:gnuplot-nox curl:curl taskset:util-linux
build_release -DZELBOR_BENCH=ON
build_targets zelbor floor_server

find_usable_cpus
usable=${#CPUS[@]}
# Each side gets about half of the cores when there are too few for a scenario.
half=$((usable / 2))
((half >= 1)) || half=1

WORK=$(mktemp -d /tmp/zelbor-load.XXXXXX)
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/page-1024" "$WORK/page-65536" "$RESULTS_DIR"
make_page "$WORK/page-1024/zelbor.html" 1024
make_page "$WORK/page-65536/zelbor.html" 65536
RAW=$WORK/raw.tsv
: > "$RAW"
NOTES=()

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
say "machine: $(nproc) CPUs online to this process; $CPU_NOTE"
say "runs: $DURATION s each, $ROUNDS rounds, alternating servers; load average $(cut -d' ' -f1-3 /proc/loadavg)"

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
  out=$(taskset -c "$cpus" wrk "${args[@]}" "http://127.0.0.1:$port/" 2>&1) ||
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
  local wrk_cores=${WRK_CORES:-$((w < 2 ? 2 : w))}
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
  local threads=$wrk_cores
  ((threads > conns)) && threads=$conns
  say ""
  say "$name: $desc; W=$w (server and nginx on CPUs $server_cpus, wrk $threads threads on CPUs $wrk_cpus)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$w" "$conns" "$server_cpus" "$wrk_cpus" "$target" \
    "$desc" >> "$WORK/scenarios.tsv"

  local docroot=$WORK/page-$size page=$WORK/page-$size/zelbor.html
  local servers=(zelbor nginx) ports=()
  [[ $name == S4 ]] && servers+=(nginx-sendfile-on)
  [[ $FLOOR == 1 ]] && servers+=(floor)
  local server port
  for server in "${servers[@]}"; do
    port=$(free_port)
    case $server in
      zelbor) start_zelbor "$port" "$docroot" "$server_cpus" "$WORK/$name-zelbor.log" ;;
      floor)
        start_floor "$port" "$docroot" "$server_cpus" "$WORK/$name-floor.log" \
          "$( ((close)) && echo close)"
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
for name in $SCENARIOS; do
  [[ -n ${SCENARIO[$name]:-} ]] || die "unknown scenario $name"
  run_scenario "$name"
done

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
stat_of() { # scenario server column(4 = req/s, 5 = p99)
  awk -F'\t' -v s="$1" -v n="$2" -v c="$3" '$1 == s && $2 == n {print $c}' "$RAW" | median
}

# Table rows: scenario W conns zelbor_rps nginx_rps ratio target met zelbor_p99 nginx_p99 p99_ok
#             [nginx_sendfile_on_rps ratio p99]
SUMMARY=()
TABLE=$WORK/table.tsv
: > "$TABLE"
CHART=$WORK/chart.dat
: > "$CHART"
met=0 total=0 p99_ok=0
say ""
say "results (median of $ROUNDS runs of $DURATION s):"
while IFS=$'\t' read -r name w conns server_cpus wrk_cpus target desc; do
  z=$(stat_of "$name" zelbor 4)
  n=$(stat_of "$name" nginx 4)
  zp=$(stat_of "$name" zelbor 5)
  np=$(stat_of "$name" nginx 5)
  ratio=$(awk -v a="$z" -v b="$n" 'BEGIN {printf "%.2f", a / b}')
  ok=$(awk -v r="$ratio" -v t="$target" 'BEGIN {print (r >= t) ? "yes" : "no"}')
  pok=$(awk -v a="$zp" -v b="$np" 'BEGIN {print (a <= b) ? "yes" : "no"}')
  total=$((total + 1))
  [[ $ok == yes ]] && met=$((met + 1))
  [[ $pok == yes ]] && p99_ok=$((p99_ok + 1))
  son="" son_ratio="" son_p99="" fl="" fl_ratio="" zf_ratio="" fl_p99=""
  if grep -q "^$name	floor	" "$RAW"; then
    fl=$(stat_of "$name" floor 4 | awk '{printf "%.0f", $1}')
    fl_p99=$(stat_of "$name" floor 5)
    fl_ratio=$(awk -v a="$fl" -v b="$n" 'BEGIN {printf "%.2f", a / b}')
    zf_ratio=$(awk -v a="$z" -v b="$fl" 'BEGIN {printf "%.2f", a / b}')
  fi
  if grep -q "^$name	nginx-sendfile-on	" "$RAW"; then
    son=$(stat_of "$name" nginx-sendfile-on 4)
    son_p99=$(stat_of "$name" nginx-sendfile-on 5)
    son_ratio=$(awk -v a="$z" -v b="$son" 'BEGIN {printf "%.2f", a / b}')
  fi
  printf '%s\t%s\t%s\t%.0f\t%.0f\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$w" \
    "$conns" "$z" "$n" "$ratio" "$target" "$ok" "$zp" "$np" "$pok" "${son:--}" "${son_ratio:--}" \
    "${son_p99:--}" "${fl:--}" "${fl_ratio:--}" "${zf_ratio:--}" "${fl_p99:--}" >> "$TABLE"
  printf '%s\t%.0f\t%.0f\t%s\t%s\n' "$name" "$z" "$n" "${son:--}" "${fl:--}" >> "$CHART"
  printf '  %s W=%s: zelbor %8.0f req/s p99 %7.3f ms | nginx %8.0f req/s p99 %7.3f ms | ratio %sx (target %s: %s) p99 not above nginx: %s\n' \
    "$name" "$w" "$z" "$zp" "$n" "$np" "$ratio" "$target" "$ok" "$pok"
  if [[ -n $son ]]; then
    printf '  %s W=%s: nginx with sendfile on %8.0f req/s p99 %7.3f ms | ratio %sx\n' "$name" "$w" \
      "$son" "$son_p99" "$son_ratio"
  fi
  if [[ -n $fl ]]; then
    printf '  %s W=%s: floor %8.0f req/s p99 %7.3f ms | floor/nginx %sx, zelbor/floor %sx\n' "$name" \
      "$w" "$fl" "$fl_p99" "$fl_ratio" "$zf_ratio"
  fi
  SUMMARY+=("$name ${ratio}x")
done < "$WORK/scenarios.tsv"
for note in "${NOTES[@]}"; do say "note: $note"; done
summary_line="summary: zelbor/nginx ${SUMMARY[*]}; throughput targets met $met/$total; p99 not above nginx $p99_ok/$total"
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
{
  echo "# Load benchmark: latest run"
  echo
  echo "Made by \`bench/load_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'); see [README.md](../README.md)"
  echo "for what is compared and how to read it."
  echo
  echo "$summary_line"
  echo
  echo "| Scenario | W | Connections | zelbor req/s | nginx req/s | zelbor/nginx | target | zelbor p99 ms | nginx p99 ms |"
  echo "|---|---|---|---|---|---|---|---|---|"
  while IFS=$'\t' read -r name w conns z n ratio target ok zp np pok son son_ratio son_p99 _ _ _ _; do
    echo "| $name | $w | $conns | $z | $n | **${ratio}x** | >= ${target}x ($ok) | $zp | $np ($( [[ $pok == yes ]] && echo "not above" || echo "zelbor above")) |"
    if [[ $son != - ]]; then
      printf '| %s, nginx sendfile on | %s | %s | %s | %.0f | %sx | (reported) | %s | %s |\n' \
        "$name" "$w" "$conns" "$z" "$son" "$son_ratio" "$zp" "$son_p99"
    fi
  done < "$TABLE"
  echo
  echo "Medians of $ROUNDS runs of $DURATION s per server and scenario, servers alternating; nginx has"
  echo "sendfile off unless the row says otherwise."
  echo
  if [[ $FLOOR == 1 ]]; then
    echo "The floor: \`bench/floor_server.cc\` makes only the system calls of the job (receive, open,"
    echo "read, close, one gather write) in one process per core with its own descriptor table, a"
    echo "fixed reply head and no checks of the request. It shows the most any server can get out"
    echo "of these cores with this kernel, so what the targets ask of the ratio to nginx can be"
    echo "read against what the kernel allows."
    echo
    echo "| Scenario | floor req/s | floor/nginx | zelbor/floor | floor p99 ms |"
    echo "|---|---|---|---|---|"
    while IFS=$'\t' read -r name _ _ _ _ _ _ _ _ _ _ _ _ _ fl fl_ratio zf_ratio fl_p99; do
      echo "| $name | $fl | ${fl_ratio}x | ${zf_ratio}x | $fl_p99 |"
    done < "$TABLE"
    echo
  fi
  echo "![req/s per scenario](latest.png)"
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
  echo
  echo "## Every run"
  echo
  echo "| Scenario | Server | Round | req/s | p99 ms | socket errors | replies not 418 |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %s | %.0f | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7}' "$RAW"
} > "$RESULTS_DIR/latest.md"
cp "$RAW" "$RESULTS_DIR/latest.tsv"

terminal="pngcairo size 900,500 font 'sans,10'"
gnuplot -e 'set terminal pngcairo' > /dev/null 2>&1 || terminal="png size 900,500"
sendfile_on_series="" floor_series=""
if awk -F'\t' '$4 != "-" {found = 1} END {exit !found}' "$CHART"; then
  sendfile_on_series=", '' using 4 title 'nginx (sendfile on)' linecolor rgb '#a9d18e'"
fi
if awk -F'\t' '$5 != "-" {found = 1} END {exit !found}' "$CHART"; then
  floor_series=", '' using 5 title 'floor (system calls only)' linecolor rgb '#bbbbbb'"
fi
gnuplot << PLOT || say "note: gnuplot could not draw the chart"
set terminal $terminal
set output '$RESULTS_DIR/latest.png'
set title 'zelbor and nginx serving the same page with status 418 (median req/s)'
set datafile separator '\t'
set datafile missing '-'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set ylabel 'requests per second'
set yrange [0:*]
set grid ytics
set key outside bottom center horizontal
plot '$CHART' using 2:xtic(1) title 'zelbor' linecolor rgb '#2b7bb9', \
     '' using 3 title 'nginx (sendfile off)' linecolor rgb '#5a9e3a'$sendfile_on_series$floor_series
PLOT
say "wrote $RESULTS_DIR/latest.md and $RESULTS_DIR/latest.png"
