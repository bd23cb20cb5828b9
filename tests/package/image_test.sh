#!/usr/bin/env bash
# Builds the container image with `make image` and runs it with podman as a user would: its
# size, the page mounted read-only and served byte for byte, the 500 reply and its log line when
# the page is missing, a stop that the termination signal ends (not the runtime's kill after
# its timeout), the same service under the runtime's default seccomp profile, which may refuse
# io_uring, as without any filter, and no more event loops than a CPU quota of two allows.
# Needs podman: exits 77 (skipped) without it.
# Usage: image_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail

source_dir=$1
scratch=$2

for tool in podman curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found"
    exit 77
  fi
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

image=localhost/zelbor-image-test:$$
containers=()
cleanup() {
  local container
  for container in "${containers[@]}"; do
    podman rm -f -t 0 "$container" >/dev/null 2>&1 || true
  done
  podman rmi -f "$image" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
rm -rf "$scratch"
mkdir -p "$scratch"

echo "== make image IMAGE=$image"
make -s -C "$source_dir" image BUILD="$scratch/build" IMAGE="$image" JOBS=4 >"$scratch/make.log" 2>&1 ||
  { tail -n 40 "$scratch/make.log"; fail "make image failed"; }

size=$(podman image inspect --format '{{.Size}}' "$image")
echo "image size: $size bytes"
[ "$size" -le $((5 * 1024 * 1024)) ] || fail "the image is $size bytes, over 5 MiB"
[ "$(podman image inspect --format '{{.Config.User}} {{.Config.WorkingDir}}' "$image")" = \
  "65532:65532 /srv" ] || fail "the image's user or working directory is not 65532:65532 /srv"

# Some machines cannot run a container as the runtime is set up by default: crun refuses hybrid
# cgroups, and the default ulimits cannot always be set. Where a plain run fails, the runc
# runtime and explicit limits are used, as a user of such a machine has to.
run_flags=()
if ! podman run --rm "$image" -help >/dev/null 2>&1; then
  run_flags=(--ulimit nofile=20000:20000 --ulimit nproc=32768:32768)
  command -v runc >/dev/null && run_flags+=(--runtime runc)
  podman run --rm "${run_flags[@]}" "$image" -help >/dev/null 2>&1 ||
    fail "the image does not run, even with ${run_flags[*]}"
  echo "this machine needs: ${run_flags[*]}"
fi

# Starts the image published on a free loopback port: CONTAINER and PORT name it.
start() {
  local attempt
  for attempt in 1 2 3 4 5; do
    PORT=$((20000 + RANDOM % 20000))
    # Named before it is made, so the clean-up finds it even when podman fails half way.
    CONTAINER=zelbor-image-test-$$-${#containers[@]}
    containers+=("$CONTAINER")
    if podman run -d --name "$CONTAINER" "${run_flags[@]}" -p "127.0.0.1:$PORT:8080" "$@" "$image" \
      >/dev/null 2>"$scratch/run.err"; then
      local i
      for i in $(seq 100); do
        podman logs "$CONTAINER" 2>/dev/null | grep -q '^Server listening on port 8080\.\.\.$' && return 0
        sleep 0.05
      done
      fail "the server in $CONTAINER did not start: $(podman logs "$CONTAINER" 2>&1)"
    fi
    grep -q 'address already in use' "$scratch/run.err" || fail "podman run: $(cat "$scratch/run.err")"
  done
  fail "no free port after 5 tries"
}
# Asks for / and puts the body in $scratch/body; prints the status code.
ask() {
  local i status
  for i in $(seq 50); do
    status=$(curl -s -o "$scratch/body" -w '%{http_code}' "http://127.0.0.1:$PORT/") && break
    sleep 0.1
  done
  echo "$status"
}
uses_io_uring() {
  local pid
  pid=$(podman inspect --format '{{.State.Pid}}' "$CONTAINER")
  ls -l "/proc/$pid/fd" 2>/dev/null | grep -q 'anon_inode:\[io_uring\]'
}

mkdir -p "$scratch/page" "$scratch/empty" "$scratch/directory/zelbor.html"
printf '<!DOCTYPE html>\n<title>mine</title>\n\x00\xff\r\n' >"$scratch/page/zelbor.html"
chmod -R a+rX "$scratch/page" "$scratch/empty" "$scratch/directory"

# The mounted page, byte for byte, under the default seccomp profile and without one. Which
# transport serves is reported, not required: the default profile of some runtimes allows
# io_uring, and some kernels lack it.
for seccomp in default unconfined; do
  flags=(-v "$scratch/page/zelbor.html:/srv/zelbor.html:ro")
  [ "$seccomp" = default ] || flags+=(--security-opt seccomp=unconfined)
  start "${flags[@]}"
  [ "$(ask)" = 418 ] || fail "seccomp $seccomp: not 418"
  cmp -s "$scratch/body" "$scratch/page/zelbor.html" || fail "seccomp $seccomp: the body is not the page"
  if uses_io_uring; then transport=io_uring; else transport=epoll; fi
  echo "seccomp $seccomp: 418 with the mounted page, served with $transport"
  [ -z "$(podman logs "$CONTAINER" 2>&1 | grep -v '^Server listening')" ] ||
    fail "seccomp $seccomp: unexpected log: $(podman logs "$CONTAINER" 2>&1)"

  # A stop sends SIGTERM; as PID 1 the server must end on it (status 128 + 15) at once rather
  # than be killed when the stop's timeout runs out (status 137).
  started=${EPOCHREALTIME/./}
  podman stop -t 30 "$CONTAINER" >/dev/null
  took=$(((${EPOCHREALTIME/./} - started) / 1000))
  status=$(podman inspect --format '{{.State.ExitCode}}' "$CONTAINER")
  echo "seccomp $seccomp: podman stop took $took ms, exit status $status"
  [ "$status" = 143 ] || fail "seccomp $seccomp: exit status $status after podman stop, not 143 (SIGTERM)"
done

# A CPU quota (what --cpus and Kubernetes' limits.cpu set) caps the event loops as an affinity
# mask does: a loop per CPU of the machine would use the quota up early in each period and then
# wait, throttled, for the next. Counted once a reply has come, when every loop is set up: a ring
# each with io_uring, an epoll instance each otherwise (io_uring loops share one more).
cpu_count() { # a list such as 0-3,8,10-11
  local part count=0
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then count=$((count + ${part#*-} - ${part%-*} + 1)); else count=$((count + 1)); fi
  done
  echo "$count"
}
# The open files of process PID that its descriptors of KIND refer to, each counted once however
# many descriptors share it (an epoll loop keeps a duplicate of its instance in reserve), as the
# kernel's kcmp compares them; nothing when it cannot.
files_of_kind() { # pid kind
  python3 - "$1" "$2" <<'PYTHON' 2>/dev/null
import ctypes, os, platform, sys
pid, kind = int(sys.argv[1]), sys.argv[2]
kcmp = {"x86_64": 312, "aarch64": 272}[platform.machine()]
libc = ctypes.CDLL(None, use_errno=True)
files = []
for name in os.listdir(f"/proc/{pid}/fd"):
    try:
        if os.readlink(f"/proc/{pid}/fd/{name}") != kind:
            continue
    except OSError:
        continue
    orders = [libc.syscall(kcmp, pid, pid, 0, int(name), other) for other in files]
    if any(order < 0 for order in orders):
        sys.exit(1)
    if 0 not in orders:
        files.append(int(name))
print(len(files))
PYTHON
}
for seccomp in default unconfined; do
  flags=(--cpus=2)
  [ "$seccomp" = default ] || flags+=(--security-opt seccomp=unconfined)
  start "${flags[@]}"
  [ "$(ask)" = 418 ] || fail "--cpus=2, seccomp $seccomp: not 418"
  pid=$(podman inspect --format '{{.State.Pid}}' "$CONTAINER")
  loops=$(files_of_kind "$pid" 'anon_inode:[io_uring]') || true
  [ "${loops:-0}" != 0 ] || loops=$(files_of_kind "$pid" 'anon_inode:[eventpoll]') || true
  if [ -z "$loops" ]; then
    echo "--cpus=2, seccomp $seccomp: the descriptors of $pid cannot be compared here; loops not counted"
    continue
  fi
  allowed=$(cpu_count "$(awk '/^Cpus_allowed_list:/ {print $2}' "/proc/$pid/status")")
  expected=$((allowed < 2 ? allowed : 2))
  threads=$(cat /proc/"$pid"/task/*/comm 2>/dev/null | grep -vc '^iou-' || true)
  echo "--cpus=2, seccomp $seccomp: $loops event loops and $threads threads on $allowed CPUs"
  [ "$loops" = "$expected" ] || fail "--cpus=2, seccomp $seccomp: $loops event loops, not $expected"
  [ "$threads" -le $((expected + 1)) ] ||
    fail "--cpus=2, seccomp $seccomp: $threads threads, more than $expected loops and the main one"
done

# No page: the 500 reply and one log line, whether the page is missing (an empty directory
# mounted over /srv) or a directory stands in its place (what docker makes of a mount whose
# source path does not exist).
cases=("$scratch/empty:/srv:ro|open zelbor.html: no such file or directory"
       "$scratch/directory:/srv:ro|read zelbor.html: is a directory")
for case in "${cases[@]}"; do
  mount=${case%%|*}
  cause=${case#*|}
  start -v "$mount"
  [ "$(ask)" = 500 ] || fail "$mount: not 500"
  [ "$(cat "$scratch/body")" = "Internal Server Error: Could not read HTML file" ] ||
    fail "$mount: body $(cat "$scratch/body")"
  log=$(podman logs "$CONTAINER" 2>&1 | grep -v '^Server listening')
  [ "$(printf '%s\n' "$log" | wc -l)" = 1 ] &&
    printf '%s\n' "$log" | grep -Eq "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error reading HTML file: $cause\$" ||
    fail "$mount: log is not the one line for '$cause': $log"
  echo "$mount: 500 and the log line"
done
echo "ok"
