#!/usr/bin/env bash
# CPU-quota benchmark: the container image built from this tree, given two CPUs' worth of time
# in the two ways a container runtime can give it, side by side in one run: a CFS quota
# (`--cpus=2`, what Kubernetes' `limits.cpu: "2"` sets), under which the container may run on
# any CPU of the machine, and an affinity mask of two CPUs (`--cpuset-cpus=1-2`). Each serves a
# 1 KiB page to wrk, pinned to the last WRK_CORES CPUs (10), over CONNECTIONS keep-alive
# connections (256) for DURATION seconds (8), in ROUNDS interleaved rounds (3). The table gives
# for each the server's threads and event loops, requests per second and the p99 latency.
#
#   bench/quota_bench.sh [OLD_IMAGE]
#
# OLD_IMAGE: an image of an older build (e.g. zelbor:0.1.0 made by `make image` on another
# tree), measured under `--cpus=2` too, for the before and after.
# Settings (environment): CONNECTIONS (256), DURATION (8), ROUNDS (3), WRK_CORES (10),
# WRK_THREADS (one per wrk core), CPUSET (1-2), QUOTA_CPUS (2), NETWORK (host: the server
# listens on a free port of the host's loopback; "bridge" publishes it on 127.0.0.1 instead),
# IMAGE_BUILD (the build directory of the image, build/bench-quota-image), RESULTS_DIR
# (bench/results), JOBS (compilers, 6). Needs podman and root for its cgroups.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

OLD_IMAGE=${1:-}
CONNECTIONS=${CONNECTIONS:-256}
DURATION=${DURATION:-8}
ROUNDS=${ROUNDS:-3}
WRK_CORES=${WRK_CORES:-10}
CPUSET=${CPUSET:-1-2}
QUOTA_CPUS=${QUOTA_CPUS:-2}
NETWORK=${NETWORK:-host}
IMAGE_BUILD=${IMAGE_BUILD:-$(dirname "$BUILD_DIR")/bench-quota-image}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}
IMAGE=localhost/zelbor-quota-bench:$$

need_packages podman:podman wrk:wrk curl:curl taskset:util-linux
[[ $NETWORK == host || $NETWORK == bridge ]] || die "NETWORK is host or bridge, not $NETWORK"
if [[ -n $OLD_IMAGE ]]; then
  podman image exists "$OLD_IMAGE" || die "no image $OLD_IMAGE (make image IMAGE=... on the older tree)"
fi

mapfile -t CPUS < <(allowed_cpus)
((${#CPUS[@]} > WRK_CORES)) || die "needs more than WRK_CORES=$WRK_CORES usable CPUs"
WRK_THREADS=${WRK_THREADS:-$WRK_CORES}
wrk_cpus=$(cpu_list $((${#CPUS[@]} - WRK_CORES)) "$WRK_CORES")
for part in ${CPUSET//,/ }; do
  for cpu in $(seq "${part%-*}" "${part#*-}"); do
    [[ ,$wrk_cpus, != *,$cpu,* ]] || die "CPUSET=$CPUSET overlaps wrk's CPUs $wrk_cpus"
  done
done

make_work_dir quota
trap 'remove_containers; podman rmi -f "$IMAGE" > /dev/null 2>&1 || true; rm -rf "$WORK"' EXIT

build_image "$IMAGE" "$IMAGE_BUILD"

set_run_flags "$IMAGE" 20000

mkdir -p "$WORK/page" "$RESULTS_DIR"
make_page "$WORK/page/zelbor.html" 1024
chmod -R a+rX "$WORK"

# name|image|podman flags
configs=("quota|$IMAGE|--cpus=$QUOTA_CPUS" "cpuset|$IMAGE|--cpuset-cpus=$CPUSET")
[[ -n $OLD_IMAGE ]] && configs+=("old-quota|$OLD_IMAGE|--cpus=$QUOTA_CPUS")
label() {
  case $1 in
    quota) echo "this tree, \`--cpus=$QUOTA_CPUS\`" ;;
    cpuset) echo "this tree, \`--cpuset-cpus=$CPUSET\`" ;;
    old-quota) echo "$OLD_IMAGE, \`--cpus=$QUOTA_CPUS\`" ;;
  esac
}

# Latency text from wrk ("812.00us", "1.25ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

# Starts `image` with `flags` on a free port and waits until it answers 418 with the page;
# sets PORT and CONTAINER_PID.
start_container() { # name image flags
  local name=zelbor-quota-bench-$$-${#CONTAINERS[@]} network i
  PORT=$(free_port)
  if [[ $NETWORK == host ]]; then
    network=(--network host)
  else
    network=(-p "127.0.0.1:$PORT:$PORT")
  fi
  CONTAINERS+=("$name")
  # shellcheck disable=SC2086 # the flags are words
  podman run -d --name "$name" "${RUN_FLAGS[@]}" "${network[@]}" $3 \
    -v "$WORK/page/zelbor.html:/srv/zelbor.html:ro" "$2" -port "$PORT" > /dev/null ||
    die "podman run $3 $2 failed"
  for ((i = 0; i < 100; i++)); do
    [[ $(curl -s --max-time 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/") == 418 ]] &&
      break
    sleep 0.1
  done
  check_server "$1" "$PORT" "$WORK/page/zelbor.html"
  CONTAINER_PID=$(podman inspect --format '{{.State.Pid}}' "$name")
}

# "threads (loops)" of the server, once the run is over and every loop has long started: its
# threads other than the kernel's io_uring workers, and of those all but the main one.
threads_and_loops() { # pid
  local threads
  threads=$(cat /proc/"$1"/task/*/comm 2> /dev/null | grep -vc '^iou-' || true)
  ((threads > 0)) || { echo "?"; return; }
  echo "$threads ($((threads - 1)))"
}

say "machine: $(nproc) CPUs online to this process; wrk ($WRK_THREADS threads) on CPUs $wrk_cpus"
say "$CONNECTIONS keep-alive connections, 1 KiB page, $ROUNDS rounds of $DURATION s, network $NETWORK"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
RAW=$WORK/raw.tsv
: > "$RAW"
for ((round = 1; round <= ROUNDS; round++)); do
  for config in "${configs[@]}"; do
    IFS='|' read -r name image flags <<< "$config"
    start_container "$name" "$image" "$flags"
    out=$( (ulimit -n "$(ulimit -Hn)" && exec taskset -c "$wrk_cpus" wrk -t "$WRK_THREADS" \
      -c "$CONNECTIONS" -d "${DURATION}s" --timeout 5s --latency "http://127.0.0.1:$PORT/") 2>&1) ||
      die "wrk failed against $name: $out"
    shape=$(threads_and_loops "$CONTAINER_PID")
    remove_containers
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<< "$out")
    p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<< "$out")")
    errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<< "$out")
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$rps" "$p99" "$shape" "${errors:-0}" >> "$RAW"
    printf '  round %s %-10s threads (loops) %-8s %9.0f req/s  p99 %8.2f ms  socket errors %s\n' \
      "$round" "$name" "$shape" "$rps" "$p99" "${errors:-0}"
  done
done

median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
column_of() { awk -F'\t' -v s="$1" -v c="$2" '$1 == s {print $c}' "$RAW"; }
range_of() { # name column format
  column_of "$1" "$2" | sort -g | awk -v f="$3" 'NR == 1 {lo = $1} {hi = $1} END {printf f "-" f, lo, hi}'
}
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
p99_ratio=$(awk -v a="$(column_of quota 3 | median)" -v b="$(column_of cpuset 3 | median)" \
  'BEGIN {printf "%.2f", a / b}')
rps_ratio=$(awk -v a="$(column_of quota 2 | median)" -v b="$(column_of cpuset 2 | median)" \
  'BEGIN {printf "%.2f", a / b}')
verdict=$(awk -v p="$p99_ratio" -v r="$rps_ratio" 'BEGIN {print (p <= 1.5 && r >= 1.0) ? "met" : "not met"}')
{
  echo "# Two CPUs' worth of time: a CPU quota against an affinity mask"
  echo
  echo "$(nproc) CPUs online; the image under podman (network $NETWORK), wrk ($WRK_THREADS" \
    "threads) on CPUs $wrk_cpus, $CONNECTIONS keep-alive connections, 1 KiB page, $ROUNDS" \
    "interleaved rounds of $DURATION s; ranges over the rounds. Under \`--cpus\` the container" \
    "may run on any CPU, as a pod with \`limits.cpu\` does. Threads: the server's, the" \
    "kernel's io_uring workers left out, counted after the run; loops: those but the main" \
    "thread. Load average (1, 5, 15" \
    "min) $load_before before, $load_after after."
  echo
  echo "| Image, podman flags | threads (loops) | req/s | p99 ms |"
  echo "|---|---|---|---|"
  for config in "${configs[@]}"; do
    name=${config%%|*}
    printf '| %s | %s | %s | %s |\n' "$(label "$name")" \
      "$(column_of "$name" 4 | sort -u | paste -sd/ -)" "$(range_of "$name" 2 %.0f)" \
      "$(range_of "$name" 3 %.2f)"
  done
  echo
  echo "Target: under \`--cpus=$QUOTA_CPUS\` a p99 of at most 1.5 times the p99 under" \
    "\`--cpuset-cpus=$CPUSET\`, at no lower throughput (medians): p99 ratio $p99_ratio," \
    "req/s ratio $rps_ratio, $verdict."
} > "$RESULTS_DIR/quota.md"
say ""
cat "$RESULTS_DIR/quota.md"
say "wrote $RESULTS_DIR/quota.md"
