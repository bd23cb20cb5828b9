#!/usr/bin/env bash
# What a new user does on a bare Debian machine, done in a minimal Debian root made with
# mmdebstrap from this machine's own apt sources: clone the project, `make run` (which installs
# the build tools it lacks, builds and serves) must answer 418 with the example page on port
# 8080, and `make test` must pass.
#
# The root holds Debian's minbase and make, nothing else: no compiler, CMake, Ninja,
# GoogleTest, liburing or git. It is made once as a tarball in the cache directory and reused
# for a day; each run unpacks a fresh copy, so every run starts bare. The run happens in a PID
# and a mount namespace of its own (network and users are the machine's): when it ends, or
# this script is killed, the kernel ends every process in it and drops every mount.
#
# Needs root, mmdebstrap, unshare and setpriv (util-linux), on Debian: exits 77 (skipped)
# otherwise. Environment: JOBS (build parallelism inside, default every CPU),
# ZELBOR_BARE_CACHE (default /var/cache/zelbor-bare-machine).
# Usage: tests/bare_machine/check.sh
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
cache=${ZELBOR_BARE_CACHE:-/var/cache/zelbor-bare-machine}

skip() {
  echo "bare machine check skipped: $*"
  exit 77
}
fail() {
  echo "bare machine check FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || skip "it needs root (mmdebstrap, chroot, mounts)"
for tool in mmdebstrap unshare setpriv chroot git tar; do
  command -v "$tool" >/dev/null || skip "$tool not found"
done
# shellcheck disable=SC1091
codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") || true
[ -n "$codename" ] || skip "not a Debian machine: its apt sources would not make a Debian root"

# This machine's Debian sources for the release it runs, component main, in one-line form:
# from /etc/apt/sources.list and *.list (one-line) and *.sources (deb822) files. Other
# repositories (third parties, with keys of their own) are left out.
debian_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" |
      awk -v release="$codename" '$1 == "deb" && ($3 == release || index($3, release "-") == 1) {
        for (i = 4; i <= NF; i++) if ($i == "main") print "deb " $2 " " $3 " main" }'
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v release="$codename" '
      function flush(   i, j, n, m, u, s) {
        if (types ~ /(^| )deb( |$)/ && (" " components " ") ~ / main /) {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            if (s[j] == release || index(s[j], release "-") == 1) print "deb " u[i] " " s[j] " main"
        }
        types = uris = suites = components = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { field = tolower($1); sub(/:$/, "", field); $1 = ""; sub(/^ /, "")
        if (field == "types") types = $0; else if (field == "uris") uris = $0
        else if (field == "suites") suites = $0; else if (field == "components") components = $0 }
      END { flush() }' "$file"
  done
}

mkdir -p "$cache"
exec 8>"$cache/lock"
flock -w 1200 8 || fail "another run held $cache/lock for 20 minutes"
# Each run holds the lock until it ends, so a copy left here is from a run that was killed
# before it could remove it; its namespaces, and so its mounts and processes, died with it.
for stale in "$cache"/run.*; do
  [ -d "$stale" ] && rm -rf --one-file-system "$stale"
done
tarball=$cache/$codename-minbase.tar
if [ ! -f "$tarball" ] || [ -n "$(find "$tarball" -mmin +1440)" ]; then
  mapfile -t sources < <(debian_sources | awk '!seen[$0]++')
  [ ${#sources[@]} -gt 0 ] || fail "no Debian $codename main source in /etc/apt/sources.list*"
  echo "== making a minimal $codename root from: ${sources[*]}"
  # The name ends in .tar, so mmdebstrap writes a tarball.
  fresh=$cache/$codename-minbase.new.tar
  rm -rf "$fresh"
  started=$SECONDS
  mmdebstrap --quiet --variant=minbase --include=make "$codename" "$fresh" "${sources[@]}" ||
    { rm -rf "$fresh"; fail "mmdebstrap failed"; }
  mv "$fresh" "$tarball"
  echo "   made in $((SECONDS - started)) s"
else
  echo "== reusing the minimal $codename root made $(stat -c %y "$tarball" | cut -d. -f1)"
fi

work=$(mktemp -d "$cache/run.XXXXXX")
runner=""
cleanup() {
  local status=$?
  # The namespace's first process ends with its parent; once it has, nothing is mounted in the
  # copy and no process uses it.
  if [ -n "$runner" ]; then
    kill "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"

echo "== cloning $(git -C "$source_dir" rev-parse --short HEAD) into the root"
git clone --quiet --no-hardlinks "$source_dir" "$root/root/zelbor"
git -C "$root/root/zelbor" checkout --quiet --detach "$(git -C "$source_dir" rev-parse HEAD)"
rm -rf "$root/root/zelbor/.git/hooks"

# Port 8080, unless something of this machine already listens there (the root shares its
# network).
port=8080
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  port=$((20000 + RANDOM % 20000))
  echo "   port 8080 is taken on this machine: make run is given PORT=$port"
fi

# Run as the first process of the new PID namespace, inside the copy: the kernel file systems
# a machine has, then the user's two commands.
cat >"$root/root/bare_machine_run.sh" <<'INNER'
set -euo pipefail
port=$1
jobs=$2
cd /root/zelbor
export HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8

run_args=()
[ "$port" = 8080 ] || run_args=(PORT="$port")
echo "== make run ${run_args[*]}   (log: make-run.log)"
started=$SECONDS
setsid make run JOBS="$jobs" "${run_args[@]}" >/root/make-run.log 2>&1 &
make_run=$!
# Up to 15 minutes to install the packages and build; the check ends as soon as make stops.
for _ in $(seq 1800); do
  kill -0 "$make_run" 2>/dev/null || { cat /root/make-run.log; echo "make run stopped"; exit 1; }
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.5
done
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET / HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
cat <&3 >/root/reply
exec 3<&-
head_bytes=$(grep -obUa $'\r$' /root/reply | awk -F: 'prev + 2 == $1 { print $1 + 2; exit } { prev = $1 }')
status_line=$(head -n 1 /root/reply | tr -d '\r')
tail -c +"$((head_bytes + 1))" /root/reply >/root/body
kill -- -"$make_run"
wait "$make_run" 2>/dev/null || true
grep -q "^make: installing with apt-get: " /root/make-run.log ||
  { cat /root/make-run.log; echo "make run did not say what it installed"; exit 1; }
grep "^make: installing with apt-get: " /root/make-run.log
[ "$status_line" = "HTTP/1.0 418 I'm a teapot" ] || { echo "reply: $status_line"; exit 1; }
cmp /root/body example/zelbor.html || { echo "the body is not example/zelbor.html"; exit 1; }
echo "   $status_line with example/zelbor.html byte for byte, after $((SECONDS - started)) s"

echo "== make test JOBS=$jobs   (log: make-test.log)"
started=$SECONDS
if ! make test JOBS="$jobs" >/root/make-test.log 2>&1; then
  tail -n 80 /root/make-test.log
  echo "make test failed"
  exit 1
fi
grep -E "^make: installing with apt-get: |tests passed|skipped" /root/make-test.log || true
echo "   make test passed in $((SECONDS - started)) s"
INNER

echo "== in the root: make run, then make test"
# setpriv: the namespace's first process is killed if this script dies, however it dies.
setpriv --pdeathsig KILL -- unshare --mount --pid --fork --kill-child --propagation private -- \
  bash -c '
    set -e
    root=$1
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    shift
    exec chroot "$root" /bin/bash /root/bare_machine_run.sh "$@"
  ' bare-machine "$root" "$port" "$jobs" &
runner=$!
status=0
wait "$runner" || status=$?
runner=""
[ "$status" = 0 ] || fail "inside the root (status $status)"
echo "bare machine check passed"
