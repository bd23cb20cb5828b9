#!/usr/bin/env bash
# Stalled-reader memory benchmark: what clients that ask for a large page and stop reading cost
# the server, and whether that memory goes back once they have gone. Each run starts a fresh
# server, opens the clients (4 KiB receive buffers), each sending one GET, waits until every one
# has the start of its reply, and reads the server's VmRSS; then the clients read their replies
# whole and close, and VmRSS is read again 2 s later. Runs 1,000 clients of a 1 MiB page and 200
# of a 4 MiB page, with the server on 4 CPUs and on every usable CPU; nginx the same way (its
# workers' VmRSS) for scale. Memory, not timing: it may run beside other work.
#
#   bench/stalled_bench.sh            (or: make bench-stalled)
#
# Settings (environment): WIDTHS ("4 all"), NGINX (1 to measure nginx too, 0 not to),
# ZELBOR_TRANSPORT (epoll to refuse io_uring to zelbor), BUILD_DIR (build/bench-release),
# RESULTS_DIR (bench/results), JOBS (compilers, 6).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

WIDTHS=${WIDTHS:-"4 all"}
NGINX=${NGINX:-1}
ZELBOR_TRANSPORT=${ZELBOR_TRANSPORT:-}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}
# clients page_bytes
RUNS=("1000 1048576" "200 4194304")

need_packages curl:curl taskset:util-linux
[[ $NGINX == 1 ]] && need_packages nginx:nginx-light
build_release -DZELBOR_BENCH=ON
build_targets zelbor stalled_readers without_io_uring
CLIENT=$BUILD_DIR/bench/stalled_readers

find_usable_cpus
hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && ((hard < 1100)); then
  die "the open-files limit ($hard) is below the 1,000 clients; raise it (ulimit -Hn)"
fi
ulimit -n "$hard"

make_work_dir stalled
mkdir -p "$RESULTS_DIR"

# Prints "before stalled after per_client".
measure() { # name port pids clients page_bytes
  local out
  out=$("$CLIENT" "$2" "$3" "$4" "$5") || die "$1: $out"
  awk '{v[$1] = $2} END {print v["rss_before"], v["rss_stalled"], v["rss_after"], v["bytes_per_client"]}' <<< "$out"
}

ROWS=()
for width in $WIDTHS; do
  [[ $width == all ]] && width=${#CPUS[@]}
  ((width <= ${#CPUS[@]})) || width=${#CPUS[@]}
  cpus=$(cpu_list 0 "$width")
  for run in "${RUNS[@]}"; do
    read -r clients page_bytes <<< "$run"
    page_dir=$WORK/page-$page_bytes
    if [[ ! -e $page_dir/zelbor.html ]]; then
      mkdir -p "$page_dir"
      make_page "$page_dir/zelbor.html" "$page_bytes"
    fi
    for name in zelbor nginx; do
      [[ $name == nginx && $NGINX != 1 ]] && continue
      port=$(free_port)
      if [[ $name == zelbor ]]; then
        start_zelbor "$port" "$page_dir" "$cpus" "$WORK/zelbor.log" "$ZELBOR_BIN" "" "$ZELBOR_TRANSPORT"
        pids=$SERVER_PID
      else
        mkdir -p "$WORK/nginx"
        write_nginx_conf "$WORK/nginx/nginx.conf" "$WORK/nginx" "$port" "$page_dir" "$width" off
        start_nginx "$WORK/nginx/nginx.conf" "$WORK/nginx" "$port" "$cpus"
        pids=$(nginx_workers "$SERVER_PID")
      fi
      check_server "$name" "$port" "$page_dir/zelbor.html"
      read -r before stalled after per <<< "$(measure "$name" "$port" "$pids" "$clients" "$page_bytes")"
      stop_started
      printf '%-6s W=%-2d %4d clients of a %d KiB page: %6.0f bytes per client (VmRSS %d KiB, stalled %d KiB, 2 s after %d KiB)\n' \
        "$name" "$width" "$clients" "$((page_bytes / 1024))" "$per" "$((before / 1024))" \
        "$((stalled / 1024))" "$((after / 1024))"
      ROWS+=("| $name | $width | $clients | $((page_bytes / 1024 / 1024)) MiB | $(printf '%.0f' "$per") | $((before / 1024)) KiB | $((stalled / 1024)) KiB | $((after / 1024)) KiB |")
    done
  done
done

report=$RESULTS_DIR/stalled.md
{
  echo "# Stalled-reader memory benchmark: latest run"
  echo
  echo "Made by \`bench/stalled_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): clients with 4 KiB receive"
  echo "buffers each send one GET for the page and stop reading; VmRSS of the server (of nginx's"
  echo "workers) before, while they stall, and 2 s after they have read their replies whole and"
  echo "closed. W: the CPUs the server runs on ($CPU_NOTE); zelbor commit"
  echo "$(git -C "$REPO_DIR" rev-parse --short HEAD 2> /dev/null || echo unknown)$([[ $NGINX == 1 ]] && echo ", $(nginx -v 2>&1 | sed 's/^nginx version: //')")."
  [[ -n $ZELBOR_TRANSPORT ]] && echo "zelbor ran with the $ZELBOR_TRANSPORT transport."
  echo
  echo "| Server | W | Clients | Page | bytes per stalled client | VmRSS before | VmRSS stalled | VmRSS 2 s after |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
} > "$report"
say "wrote $report"
