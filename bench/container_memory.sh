#!/usr/bin/env bash
# Container memory benchmark: the image that `make image` builds, run by podman with the limits
# of deploy/kubernetes.yaml (--cpus=2 --memory=128m, no swap), through the heaviest cases of the
# other benchmarks, each in a fresh container: a 1 MiB page to 64 and to 4,096 keep-alive
# connections (wrk), and clients that ask for a page and stop reading (1,000 of a 1 MiB page,
# 200 of a 4 MiB page; bench/stalled_readers.cc). For each it reports the peak of the
# container's memory cgroup (memory.max_usage_in_bytes under cgroup v1, memory.peak under v2),
# the server's peak resident memory (VmHWM), and whether the kernel killed it for memory (the
# server no longer answers). Each case runs under
# the runtime's default seccomp profile (the server serves with epoll) and under
# deploy/zelbor-seccomp-io-uring.json (io_uring). Memory, not timing: it may run beside other
# work.
#
#   bench/container_memory.sh
#
# Settings (environment): DURATION seconds of each wrk case (10), PROFILES ("default io_uring"),
# MEMORY (the limit, 128m), CPUS (the quota, 2), BUILD_DIR (build/bench-release, for the
# client), RESULTS_DIR (bench/results), JOBS (compilers, 6).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION=${DURATION:-10}
PROFILES=${PROFILES:-"default io_uring"}
MEMORY=${MEMORY:-128m}
CPUS=${CPUS:-2}
RESULTS_DIR=${RESULTS_DIR:-$BENCH_DIR/results}
PROFILE_FILE=$REPO_DIR/deploy/zelbor-seccomp-io-uring.json
# name kind(wrk|stalled) connections page_bytes
CASES=("1mib-64 wrk 64 1048576" "1mib-4096 wrk 4096 1048576"
       "stalled-1000 stalled 1000 1048576" "stalled-200 stalled 200 4194304")

need_packages podman:podman wrk:wrk curl:curl
build_release -DZELBOR_BENCH=ON
build_targets stalled_readers
CLIENT=$BUILD_DIR/bench/stalled_readers
hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && ((hard < 4200)); then
  die "the open-files limit ($hard) is below the 4,096 connections; raise it (ulimit -Hn)"
fi
ulimit -n "$hard"

make_work_dir container-memory
IMAGE=localhost/zelbor-container-memory:$$
trap 'remove_containers; podman rmi -f "$IMAGE" > /dev/null 2>&1 || true; stop_started; rm -rf "$WORK"' EXIT

build_image "$IMAGE" "$WORK/build"

set_run_flags "$IMAGE" "$hard"

for run in "${CASES[@]}"; do
  read -r _ _ _ size <<< "$run"
  if [[ ! -e $WORK/page-$size/zelbor.html ]]; then
    mkdir -p "$WORK/page-$size"
    make_page "$WORK/page-$size/zelbor.html" "$size"
    chmod -R a+rX "$WORK/page-$size"
  fi
done
chmod a+rx "$WORK"

# The file of the process's memory cgroup: v1's memory controller, or v2's unified hierarchy.
cgroup_file() { # pid v1-file v2-file
  local path
  path=$(awk -F: '{ n = split($2, c, ","); for (i = 1; i <= n; i++) if (c[i] == "memory") print $3 }' "/proc/$1/cgroup")
  if [[ -n $path && -r /sys/fs/cgroup/memory$path/$2 ]]; then
    echo "/sys/fs/cgroup/memory$path/$2"
    return
  fi
  path=$(awk -F: '$1 == 0 { print $3 }' "/proc/$1/cgroup")
  [[ -r /sys/fs/cgroup$path/$3 ]] && echo "/sys/fs/cgroup$path/$3"
}

# Samples the container every 0.1 s until the file STOP exists or its cgroup is gone (the
# kernel killed it), and keeps in OUT the latest "peak oom_kills vmhwm_kib": the
# cgroup's peak and kill count (v1 memory.max_usage_in_bytes and memory.oom_control, or v2
# memory.peak and memory.events) and the server's VmHWM.
sample() { # pid stop out
  local peak_file events_file peak kills hwm i
  peak_file=$(cgroup_file "$1" memory.max_usage_in_bytes memory.peak) || die "no peak memory file"
  events_file=$(cgroup_file "$1" memory.oom_control memory.events) || die "no oom count file"
  for ((i = 0; i < 3000; i++)); do
    peak=$(cat "$peak_file" 2> /dev/null) || break
    kills=$(awk '$1 == "oom_kill" { print $2 }' "$events_file" 2> /dev/null) || break
    hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$1/status" 2> /dev/null) || break
    echo "$peak ${kills:-?} ${hwm:-0}" > "$3"
    [[ -e $2 ]] && break
    sleep 0.1
  done
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

ROWS=() KILLED=()
for profile in $PROFILES; do
  flags=()
  case $profile in
    default) ;;
    io_uring) flags=(--security-opt "seccomp=$PROFILE_FILE") ;;
    *) die "unknown profile $profile (default or io_uring)" ;;
  esac
  for run in "${CASES[@]}"; do
    read -r name kind connections size <<< "$run"
    page=$WORK/page-$size/zelbor.html
    port=$(free_port)
    container=zelbor-container-memory-$$-${#CONTAINERS[@]}
    CONTAINERS+=("$container")
    podman run -d --name "$container" "${RUN_FLAGS[@]}" "${flags[@]}" --cpus="$CPUS" \
      --memory="$MEMORY" --memory-swap="$MEMORY" -p "127.0.0.1:$port:8080" \
      -v "$page:/srv/zelbor.html:ro" "$IMAGE" > /dev/null || die "podman run failed"
    pid=$(podman inspect --format '{{.State.Pid}}' "$container")
    wait_for_port "$port" "$pid" || die "the container did not start: $(podman logs "$container" 2>&1)"
    check_server "$name" "$port" "$page"
    transport=epoll
    ls -l "/proc/$pid/fd" | grep -q 'anon_inode:\[io_uring\]' && transport=io_uring
    threads=$(ls "/proc/$pid/task" | wc -l)

    rm -f "$WORK/stop"
    echo "0 ? 0" > "$WORK/sample"
    detail=""
    sample "$pid" "$WORK/stop" "$WORK/sample" &
    sampler=$!
    if [[ $kind == wrk ]]; then
      out=$(wrk -t 4 -c "$connections" -d "${DURATION}s" --timeout 10s "http://127.0.0.1:$port/" 2>&1) ||
        die "wrk failed: $out"
      detail="$(awk '/Requests\/sec/ { print $2 }' <<< "$out") req/s"
      errors=$(awk '/Socket errors/ { $1 = $2 = ""; print substr($0, 3) }' <<< "$out")
      [[ -n $errors ]] && detail+=" (socket errors: $errors)"
      # wrk closes every connection at once as it ends: what that costs shows in the next second.
      sleep 2
    else
      # The client reads every reply whole and closes, then waits 2 s before it reports.
      out=$("$CLIENT" "$port" "$pid" "$connections" "$size" 2>&1) || detail="client: $out"
      detail=${detail:-$(awk '$1 == "rss_stalled" { printf "VmRSS %d KiB while they stalled", $2 / 1024 }' <<< "$out")}
    fi
    touch "$WORK/stop"
    wait "$sampler"
    read -r peak kills hwm < "$WORK/sample"
    state=$(podman inspect --format '{{.State.Status}} {{.State.ExitCode}}' "$container")
    code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" || true)
    remove_containers
    # Podman 4.3 does not see the memory cgroup's kills under cgroup v1: a container that
    # exited on SIGKILL (137) was killed by the kernel, as its log says.
    if [[ $state == "running 0" && $code == 418 ]]; then
      verdict="no"
    else
      verdict="**killed** ($state, oom_kill count $kills when last read)"
      KILLED+=("$profile $name")
    fi
    peak_mib=$(mib "$peak") hwm_mib=$(mib $((hwm * 1024)))
    printf '%-8s %-12s %2s threads: peak %6s MiB (cgroup), VmHWM %6s MiB; %s\n' \
      "$transport" "$name" "$threads" "$peak_mib" "$hwm_mib" "$detail"
    [[ $verdict == no ]] || say "  killed for memory: $verdict"
    ROWS+=("| $profile | $transport | $name | $connections | $((size / 1024)) KiB | $peak_mib MiB | $hwm_mib MiB | $verdict | $detail |")
  done
done

report=$RESULTS_DIR/container_memory.md
[[ $MEMORY == 128m ]] || report=$RESULTS_DIR/container_memory_$MEMORY.md
mkdir -p "$RESULTS_DIR"
{
  echo "# Container memory benchmark: latest run"
  echo
  echo "Made by \`bench/container_memory.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), zelbor commit"
  echo "$(git -C "$REPO_DIR" rev-parse --short HEAD 2> /dev/null || echo unknown), $(podman --version), kernel $(uname -r), $(nproc) CPUs, cgroup"
  echo "$(if [[ -r /sys/fs/cgroup/memory/memory.max_usage_in_bytes ]]; then echo v1 memory controller; else echo v2; fi)."
  echo "Each case in a fresh container: \`podman run --cpus=$CPUS --memory=$MEMORY --memory-swap=$MEMORY\`,"
  echo "the page mounted at /srv/zelbor.html; wrk runs $DURATION s on 4 threads and the figures are"
  echo "read until 2 s after it has closed its connections; the stalled clients are"
  echo "\`bench/stalled_readers\` (4 KiB receive buffers, one GET each, then they read their replies"
  echo "whole and close). The server ran $threads threads (a loop for each CPU it may use, no more than the"
  echo "CPU quota allows, the main thread, and any io_uring workers of the kernel's). Peak: the container's memory cgroup at its highest (memory.max_usage_in_bytes, or"
  echo "memory.peak), read every 0.1 s, so for a container that was killed it is the last reading"
  echo "before; VmHWM: the server's peak resident memory. Socket buffers are not in the peak under"
  echo "cgroup v1 (v2 charges them to the container). Killed: the container was not running and"
  echo "answering 418 after the case"
  echo "(podman 4.3 does not report a memory cgroup's kill under cgroup v1; the exit status 137 and"
  echo "the kernel log do)."
  echo
  echo "| Profile | Transport | Case | Connections | Page | Peak (cgroup) | VmHWM | Killed | Load |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
} > "$report"
say "wrote $report"
((${#KILLED[@]} == 0)) || say "killed for memory under --memory=$MEMORY: ${KILLED[*]}"
