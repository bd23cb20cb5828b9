#!/usr/bin/env bash
# What io_uring is worth in a container: the image that `make image` builds, run by podman under
# the runtime's default seccomp profile (which refuses io_uring, so the server serves with
# epoll) and under deploy/zelbor-seccomp-io-uring.json (the same profile and the three io_uring
# calls), side by side in one run. Both containers run at once on the same CPUs
# (--cpuset-cpus), published on 127.0.0.1; wrk, pinned to other CPUs, drives them in turns
# (ABBA rounds), so that drift of the machine hits both. Before measuring it checks that each
# answers 418 with the page's bytes, and that the one with the profile holds io_uring
# descriptors and the other none.
#
#   bench/container_seccomp.sh
#
# Settings (environment): DURATION seconds per run (10), ROUNDS (6; each runs both), WARMUP
# seconds per container (2), SERVER_CPUS (the containers' --cpuset-cpus, 1-2), WRK_CPUS (wrk's
# CPUs, 3-6), WRK_THREADS (one per wrk CPU), CONNECTIONS (256), PAGE_BYTES (1024), RESULTS_DIR
# (bench/results), JOBS (compilers, 6).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-6}
WARMUP=${WARMUP:-2}
SERVER_CPUS=${SERVER_CPUS:-1-2}
WRK_CPUS=${WRK_CPUS:-3-6}
CONNECTIONS=${CONNECTIONS:-256}
PAGE_BYTES=${PAGE_BYTES:-1024}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}
PROFILE_FILE=$REPO_DIR/deploy/zelbor-seccomp-io-uring.json

cpu_count() { # list such as 1-2,5
  local part count=0
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then count=$((count + ${part#*-} - ${part%-*} + 1)); else count=$((count + 1)); fi
  done
  echo "$count"
}
WRK_THREADS=${WRK_THREADS:-$(cpu_count "$WRK_CPUS")}

need_packages podman:podman wrk:wrk curl:curl taskset:util-linux
hard=$(ulimit -Hn)
ulimit -n "$hard"

make_work_dir container-seccomp
IMAGE=localhost/zelbor-container-seccomp:$$
trap 'remove_containers; podman rmi -f "$IMAGE" > /dev/null 2>&1 || true; rm -rf "$WORK"' EXIT

build_image "$IMAGE" "$WORK/build"

set_run_flags "$IMAGE" "$hard"

mkdir -p "$WORK/page"
make_page "$WORK/page/zelbor.html" "$PAGE_BYTES"
chmod -R a+rX "$WORK"

declare -A PORT
for profile in default io_uring; do
  flags=()
  [[ $profile == io_uring ]] && flags=(--security-opt "seccomp=$PROFILE_FILE")
  PORT[$profile]=$(free_port)
  container=zelbor-container-seccomp-$$-$profile
  CONTAINERS+=("$container")
  podman run -d --name "$container" "${RUN_FLAGS[@]}" "${flags[@]}" --cpuset-cpus="$SERVER_CPUS" \
    -p "127.0.0.1:${PORT[$profile]}:8080" -v "$WORK/page/zelbor.html:/srv/zelbor.html:ro" "$IMAGE" \
    > /dev/null || die "podman run failed"
  pid=$(podman inspect --format '{{.State.Pid}}' "$container")
  wait_for_port "${PORT[$profile]}" "$pid" || die "$profile did not start: $(podman logs "$container" 2>&1)"
  check_server "$profile" "${PORT[$profile]}" "$WORK/page/zelbor.html"
  rings=$(ls -l "/proc/$pid/fd" | grep -c 'anon_inode:\[io_uring\]' || true)
  threads=$(ls "/proc/$pid/task" | wc -l)
  say "$profile: $threads threads, $rings io_uring descriptors"
  if [[ $profile == io_uring ]]; then
    ((rings > 0)) || die "under the profile the server holds no io_uring descriptor: it serves with epoll"
  else
    ((rings == 0)) || die "under the default profile the server holds io_uring descriptors"
  fi
done

# Latency text from wrk ("812.00us", "1.25ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN { n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}
run_wrk() { # profile duration; prints "req/s p99_ms"
  local out
  out=$(taskset -c "$WRK_CPUS" wrk -t "$WRK_THREADS" -c "$CONNECTIONS" -d "${2}s" --timeout 5s --latency \
    "http://127.0.0.1:${PORT[$1]}/" 2>&1) || die "wrk failed against $1: $out"
  grep -q 'Socket errors' <<< "$out" && die "socket errors against $1: $out"
  echo "$(awk '/^Requests\/sec:/ { print $2 }' <<< "$out") $(to_ms "$(awk '$1 == "99%" { print $2 }' <<< "$out")")"
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
say "servers on CPUs $SERVER_CPUS, wrk on $WRK_CPUS ($WRK_THREADS threads), $CONNECTIONS connections, $PAGE_BYTES-byte page"
say "$ROUNDS rounds of $DURATION s each, load average $LOAD_START"
for profile in default io_uring; do run_wrk "$profile" "$WARMUP" > /dev/null; done
RAW=()
for ((round = 1; round <= ROUNDS; round++)); do
  order=(default io_uring)
  ((round % 2 == 0)) && order=(io_uring default)
  for profile in "${order[@]}"; do
    read -r rps p99 <<< "$(run_wrk "$profile" "$DURATION")"
    say "round $round $profile: $rps req/s, p99 $p99 ms"
    RAW+=("$profile $round $rps $p99")
  done
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A RPS P99
for profile in default io_uring; do
  RPS[$profile]=$(printf '%s\n' "${RAW[@]}" | awk -v p="$profile" '$1 == p { print $3 }' | median)
  P99[$profile]=$(printf '%s\n' "${RAW[@]}" | awk -v p="$profile" '$1 == p { print $4 }' | median)
done
ratio=$(awk -v a="${RPS[io_uring]}" -v b="${RPS[default]}" 'BEGIN { printf "%.2f", a / b }')
say "median: default profile (epoll) ${RPS[default]} req/s, p99 ${P99[default]} ms;" \
  "io_uring profile ${RPS[io_uring]} req/s, p99 ${P99[io_uring]} ms; io_uring/epoll ${ratio}x"

report=$RESULTS_DIR/container_seccomp.md
mkdir -p "$RESULTS_DIR"
{
  echo "# Container seccomp benchmark: latest run"
  echo
  echo "Made by \`bench/container_seccomp.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), zelbor commit"
  echo "$(git -C "$REPO_DIR" rev-parse --short HEAD 2> /dev/null || echo unknown), $(podman --version), kernel $(uname -r), $(nproc) CPUs."
  echo "Both containers of the image at once, \`--cpuset-cpus=$SERVER_CPUS\`, published on 127.0.0.1: one under"
  echo "the runtime's default seccomp profile (the server serves with epoll: no io_uring descriptor),"
  echo "one under \`--security-opt seccomp=deploy/zelbor-seccomp-io-uring.json\` (io_uring). wrk on CPUs"
  echo "$WRK_CPUS, $WRK_THREADS threads, $CONNECTIONS keep-alive connections, a $PAGE_BYTES-byte page; $ROUNDS"
  echo "rounds of $DURATION s, the order alternating; load average $LOAD_START at the start, $LOAD_END at the end."
  echo
  echo "| Profile | Transport | median req/s | median p99 ms |"
  echo "|---|---|---|---|"
  echo "| default | epoll | ${RPS[default]} | ${P99[default]} |"
  echo "| zelbor-seccomp-io-uring.json | io_uring | ${RPS[io_uring]} | ${P99[io_uring]} |"
  echo
  echo "io_uring / epoll: ${ratio}x."
  echo
  echo "## Every run"
  echo
  echo "| Round | Profile | req/s | p99 ms |"
  echo "|---|---|---|---|"
  printf '%s\n' "${RAW[@]}" | awk '{ printf "| %s | %s | %s | %s |\n", $2, $1, $3, $4 }'
} > "$report"
say "wrote $report"
