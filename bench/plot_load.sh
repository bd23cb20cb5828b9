#!/usr/bin/env bash
# Draws the two charts of a load run from its raw results, so that they can be drawn again
# from committed results without measuring:
#
#   bench/plot_load.sh [RESULTS_DIR]      (bench/results by default)
#
# reads latest.tsv (every run: scenario, server, round, req/s, p99 ms, ...) and
# latest-scenarios.tsv (scenario, W, connections, page bytes, close per request) and writes
#
# - ratios.png: zelbor's median req/s divided by nginx's, the io_uring floor's, its own epoll
#   fallback's (and the baseline's, where one ran), per scenario, on a linear axis with a line
#   at 1.0: above it zelbor is faster. Raw req/s of a 1 KiB and a 1 MiB page are a thousand
#   times apart; their ratios fit on one axis.
# - connections.png: median req/s of every server against the number of connections, for the
#   scenarios with a 1 KiB page and keep-alive on the same cores (S10 S2 S8 S9).
#
# BASE_LABEL names the baseline in the key (what load_bench.sh built). Needs gnuplot, which it
# installs from Debian (gnuplot-nox) when it is missing.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RESULTS=${1:-$BENCH_DIR/results}
RAW=$RESULTS/latest.tsv
SHAPES=$RESULTS/latest-scenarios.tsv
[[ -r $RAW && -r $SHAPES ]] || die "no $RAW or $SHAPES to draw from"
need_packages gnuplot:gnuplot-nox

DATA=$(mktemp -d /tmp/zelbor-plot.XXXXXX)
trap 'rm -rf "$DATA"' EXIT

# "scenario server median-req/s" for every pair that ran, in the order of the scenarios.
awk -F'\t' 'NR == FNR {v[$1 "\t" $2] = v[$1 "\t" $2] " " $4; next}
  FNR > 1 {for (k in v) {split(k, p, "\t"); if (p[1] == $1) print k "\t" v[k]}}' "$RAW" "$SHAPES" |
  while IFS=$'\t' read -r scenario server values; do
    printf '%s\t%s\t%s\n' "$scenario" "$server" \
      "$(tr ' ' '\n' <<< "$values" | grep . | sort -g |
        awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')"
  done > "$DATA/medians.tsv"
median_of() { awk -F'\t' -v s="$1" -v n="$2" '$1 == s && $2 == n {print $3}' "$DATA/medians.tsv"; }

# A scenario's label under its bars: name, page, connections, cores.
label_of() { # scenario W connections page_bytes close
  local page
  page=$(awk -v b="$4" 'BEGIN {if (b >= 1048576) printf "%g MiB", b / 1048576; else printf "%g KiB", b / 1024}')
  if (($5)); then
    printf '%s\\n%s\\n1 req/conn\\nW=%s' "$1" "$page" "$2"
  else
    printf '%s\\n%s\\n%s conns\\nW=%s' "$1" "$page" "$3" "$2"
  fi
}

terminal="pngcairo size 1100,560 font 'sans,10'"
gnuplot -e 'set terminal pngcairo' > /dev/null 2>&1 || terminal="png size 1100,560"

# --- ratios.png: one block of boxes per divisor, each box at scenario index + offset.
DIVISORS=(nginx floor-uring zelbor-epoll zelbor-base)
declare -A TITLE=([nginx]="zelbor / nginx" [floor-uring]="zelbor / io_uring floor"
  [zelbor-epoll]="zelbor / its epoll fallback" [zelbor-base]="zelbor / ${BASE_LABEL:-older build}"
  [zelbor]="zelbor" [floor]="floor (epoll)" [nginx-sendfile-on]="nginx (sendfile on)")
declare -A COLOUR=([nginx]="#5a9e3a" [floor-uring]="#666666" [zelbor-epoll]="#e08a1e"
  [zelbor-base]="#9467bd" [zelbor]="#2b7bb9" [floor]="#bbbbbb" [nginx-sendfile-on]="#a9d18e")
present=()
for divisor in "${DIVISORS[@]}"; do
  if grep -q "	$divisor	" "$DATA/medians.tsv"; then present+=("$divisor"); fi
done
tics=() index=0 top=1
for divisor in "${present[@]}"; do : > "$DATA/ratio-$divisor.dat"; done
while IFS=$'\t' read -r scenario w conns bytes close; do
  tics+=("\"$(label_of "$scenario" "$w" "$conns" "$bytes" "$close")\" $index")
  z=$(median_of "$scenario" zelbor)
  for j in "${!present[@]}"; do
    d=$(median_of "$scenario" "${present[j]}")
    [[ -n $z && -n $d ]] || continue
    awk -v i="$index" -v j="$j" -v n="${#present[@]}" -v z="$z" -v d="$d" \
      'BEGIN {printf "%.4f\t%.3f\n", i + (j - (n - 1) / 2) * 0.8 / n, z / d}' >> "$DATA/ratio-${present[j]}.dat"
  done
  index=$((index + 1))
done < <(tail -n +2 "$SHAPES")
top=$(cat "$DATA"/ratio-*.dat 2> /dev/null | awk -v t=1 '$2 > t {t = $2} END {print t * 1.12}')
plots=()
for divisor in "${present[@]}"; do
  f=$DATA/ratio-$divisor.dat
  [[ -s $f ]] || continue
  plots+=("'$f' using 1:2 with boxes title '${TITLE[$divisor]}' linecolor rgb '${COLOUR[$divisor]}'")
  plots+=("'$f' using 1:2:(sprintf('%.2f', \$2)) with labels rotate by 90 left offset 0,0.3 font ',8' notitle")
done
((${#plots[@]} > 0)) || die "no scenario has zelbor and a server to divide by"
gnuplot << PLOT
set terminal $terminal
set output '$RESULTS/ratios.png'
set title "zelbor's median req/s divided by each other server's (above 1.0: zelbor is faster)"
set termoption noenhanced
set style fill solid 0.85 border -1
set boxwidth $(awk -v n="${#present[@]}" 'BEGIN {print 0.8 / n}')
set xtics ($(IFS=,; echo "${tics[*]}")) scale 0
set xrange [-0.6:$((index - 1)).6]
set yrange [0:$top]
set ytics 0.25
set grid ytics
set ylabel 'ratio of median req/s'
set bmargin 8
set key at screen 0.5, screen 0.02 center bottom horizontal
set arrow from graph 0, first 1 to graph 1, first 1 nohead linewidth 2 linecolor rgb '#c0392b' front
plot $(IFS=,; echo "${plots[*]}")
PLOT

# --- connections.png: the 1 KiB keep-alive scenarios on the widest cores that several share.
curve_w=$(awk -F'\t' 'NR > 1 && $4 == 1024 && $5 == 0 {n[$2]++} END {for (w in n) if (n[w] > best || (n[w] == best && w + 0 > bw + 0)) {best = n[w]; bw = w} print bw}' "$SHAPES")
servers=(zelbor zelbor-epoll zelbor-base nginx floor floor-uring)
plots=()
for server in "${servers[@]}"; do
  awk -F'\t' -v w="$curve_w" 'NR > 1 && $2 == w && $4 == 1024 && $5 == 0 && !seen[$3]++ {print $1 "\t" $3}' "$SHAPES" |
    while IFS=$'\t' read -r scenario conns; do
      r=$(median_of "$scenario" "$server")
      if [[ -n $r ]]; then printf '%s\t%s\t%s\n' "$conns" "$r" "$scenario"; fi
    done | sort -n > "$DATA/curve-$server.dat"
  [[ -s $DATA/curve-$server.dat ]] || continue
  title=${TITLE[$server]}
  [[ $server == zelbor-epoll ]] && title="zelbor, epoll fallback"
  [[ $server == zelbor-base ]] && title="${BASE_LABEL:-older build}"
  [[ $server == nginx ]] && title="nginx"
  [[ $server == floor-uring ]] && title="io_uring floor"
  plots+=("'$DATA/curve-$server.dat' using 1:2 with linespoints linecolor rgb '${COLOUR[$server]}' linewidth 2 pointtype 7 title '$title'")
done
if ((${#plots[@]} == 0)); then
  say "note: no 1 KiB keep-alive scenario ran, so no connections chart"
  exit 0
fi
conn_tics=$(cat "$DATA"/curve-*.dat | awk '{print $1}' | sort -nu | awk '{printf "%s\"%s\" %s", (NR > 1 ? ", " : ""), $1, $1}')
gnuplot << PLOT
set terminal $terminal
set output '$RESULTS/connections.png'
set title "Median req/s against open connections (1 KiB page, keep-alive, W=$curve_w cores)"
set termoption noenhanced
set logscale x 2
set xrange [32:32000]
set xtics ($conn_tics)
set xlabel 'keep-alive connections'
set yrange [0:*]
set format y '%.0s%c'
set ylabel 'requests per second'
set grid xtics ytics
set key outside right top vertical
plot $(IFS=,; echo "${plots[*]}")
PLOT
say "wrote $RESULTS/ratios.png and $RESULTS/connections.png"
