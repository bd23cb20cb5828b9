#!/usr/bin/env bash
# Builds the Debian package from this build tree and checks it as an operator would meet it:
# its control fields and dependencies, an install with dpkg, the installed files, the installed
# server run the way the unit runs it (unprivileged, in a directory that gets the example page
# only when it has none), and a purge that leaves nothing behind.
#
# dpkg installs into a throwaway root with a package database of its own, so the machine's
# database and files are never touched, and the test runs as root or not. It proves this: the
# machine's database and any installed zelbor files are checksummed before and after.
# Needs cpack, dpkg and file: exits 77 (skipped) without them.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2

# cpack needs file(1) to work out the package's shared-library dependencies.
for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps cpack sha256sum file; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found"
    exit 77
  fi
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

machine_admin=${DPKG_ADMINDIR:-/var/lib/dpkg}
# What this run must leave as it was: the machine's package database (its status file and the
# records of an installed zelbor) and every file that an installed zelbor package lists or that
# this package would install. Each path with its type, mode, owner and content checksum.
machine_snapshot() {
  local paths=("$machine_admin/status" "$machine_admin"/info/zelbor.*
               /usr/bin/zelbor /usr/share/man/man1/zelbor.1 /usr/share/doc/zelbor
               /usr/share/doc/zelbor/zelbor.html /usr/share/doc/zelbor/zelbor.service)
  if [ -f "$machine_admin/info/zelbor.list" ]; then
    mapfile -t -O "${#paths[@]}" paths <"$machine_admin/info/zelbor.list"
  fi
  local path
  for path in "${paths[@]}"; do
    if [ -f "$path" ]; then
      echo "$(stat -c '%F %a %u:%g' "$path") $(sha256sum <"$path" | cut -d' ' -f1) $path"
    elif [ -e "$path" ]; then
      echo "$(stat -c '%F %a %u:%g' "$path") $path"
    else
      echo "absent $path"
    fi
  done
}

# A run of another tool that changes the machine's package database under this lock would make
# the comparison fail for nothing: wait for it.
# flock(2) needs only a descriptor open for reading, so a lock file that another user created
# serves as well.
lock=/run/lock/zelbor-package-test.lock
[ -d /run/lock ] || lock=${TMPDIR:-/tmp}/zelbor-package-test.lock
if command -v flock >/dev/null && { [ -e "$lock" ] || : >"$lock"; } 2>/dev/null; then
  exec 9<"$lock"
  flock -w 300 9 || fail "another run held $lock for 5 minutes"
fi

scratch=$(mktemp -d)
# The unprivileged user that runs the server must reach the installed files.
chmod 755 "$scratch"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

machine_snapshot >"$scratch/machine.before"

root=$scratch/root
admin=$scratch/admin
mkdir -p "$root" "$admin/info" "$admin/updates"
: >"$admin/status"
# Every dpkg call: the throwaway root and database, its own log, no per-user configuration,
# and every file of the package installed even where the machine's configuration excludes
# some paths (as minimal images do with manual pages). Its dependencies are the machine's, not
# the throwaway root's: they are checked below against the packages installed here.
scratch_dpkg() {
  local not_root=()
  [ "$(id -u)" = 0 ] || not_root=(--force-not-root)
  HOME=$scratch dpkg "${not_root[@]}" --root="$root" --admindir="$admin" \
    --log="$scratch/dpkg.log" "$@"
}

# Build the package.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
deb=$scratch/out/zelbor_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$scratch/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zelbor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
grep -Eq '^[^<]+ <[^@>]+@[^>]+>$' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
for library in libc6 libstdc++6; do
  field Depends | tr ',' '\n' | awk '{ print $1 }' | grep -xF "$library" >/dev/null ||
    fail "Depends lacks $library (computed from the binary): $(field Depends)"
done
# What an install here would need: every dependency satisfied by a package of this machine.
while read -r name relation wanted; do
  installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$name" 2>/dev/null) ||
    fail "dependency $name is not installed on this machine"
  [ "${installed:0:2}" = ii ] || fail "dependency $name is not installed on this machine: $installed"
  if [ -n "$relation" ]; then
    dpkg --compare-versions "${installed#* }" "$relation" "$wanted" ||
      fail "dependency $name ($relation $wanted): this machine has ${installed#* }"
  fi
done < <(field Depends | tr ',' '\n' | sed -E 's/^ *([^ (]+) *(\(([<>=]+) *([^)]+)\))?.*/\1 \3 \4/')
[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description: $(field Description)"
# No maintainer scripts: installing and removing runs nothing of ours, so a removal can only
# leave behind what dpkg itself would.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' ')
[ "$control" = "./control ./md5sums " ] || fail "control archive holds: $control"
if dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep .; then
  fail "files not owned by root"
fi

# Install it.
scratch_dpkg --force-depends --path-include='*' -i "$deb" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "dpkg -i failed"; }
[ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' zelbor)" = "ii " ] ||
  fail "not installed after dpkg -i"
dpkg-query --admindir="$admin" -L zelbor >"$scratch/files"
for file in /usr/bin/zelbor /usr/share/man/man1/zelbor.1 /usr/share/doc/zelbor/zelbor.html \
            /usr/share/doc/zelbor/zelbor.service; do
  grep -qx "$file" "$scratch/files" || fail "$file is not in the package"
  [ -f "$root$file" ] || fail "$file was not installed"
done
status=0
"$root/usr/bin/zelbor" -h 2>"$scratch/usage" || status=$?
[ "$status" = 0 ] || fail "zelbor -h exited with $status"
grep -q -- '-port int' "$scratch/usage" || fail "zelbor -h printed no usage text"
if command -v man >/dev/null; then
  page=$(MANPATH=$root/usr/share/man man -w zelbor) || fail "man -w zelbor found no page"
  [ "$page" = "$root/usr/share/man/man1/zelbor.1" ] || fail "man -w zelbor: $page"
fi
# The unit with its paths moved into the throwaway root, as they would be read on a machine
# with the package installed; nothing else in it changes.
unit=$scratch/zelbor.service
sed "s|/usr/bin/zelbor|$root/usr/bin/zelbor|g; s|/usr/share/doc/zelbor/|$root/usr/share/doc/zelbor/|g" \
  "$root/usr/share/doc/zelbor/zelbor.service" >"$unit"
if command -v systemd-analyze >/dev/null; then
  # verify checks that ExecStart names an executable and that man:zelbor(1) resolves.
  report=$(MANPATH=$root/usr/share/man systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify:"$'\n'"$report"
  if grep -q zelbor <<<"$report"; then
    fail "systemd-analyze verify complains:"$'\n'"$report"
  fi
fi

# Run the installed server as the unit does, without systemd: the unit's ExecStartPre in an
# empty directory, then the server, both as an unprivileged user (nobody when this runs as
# root, else the user running it).
if command -v curl >/dev/null && command -v ss >/dev/null; then
  as_user=()
  if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 ||
      fail "running as root without setpriv or the user nobody"
    as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  fi
  state=$scratch/state
  mkdir "$state"
  [ "$(id -u)" != 0 ] || chown nobody "$state"
  prepare=$(sed -n 's/^ExecStartPre=-//p' "$unit")
  [ -n "$prepare" ] || fail "the unit has no ExecStartPre=- line"
  (cd "$state" && eval "${as_user[*]} $prepare") || fail "ExecStartPre failed: $prepare"
  cmp "$root/usr/share/doc/zelbor/zelbor.html" "$state/zelbor.html" ||
    fail "ExecStartPre did not copy the page"
  echo "<p>the operator's page" >"$state/zelbor.html"
  (cd "$state" && eval "${as_user[*]} $prepare") || fail "ExecStartPre failed with a page present"
  [ "$(cat "$state/zelbor.html")" = "<p>the operator's page" ] || fail "ExecStartPre overwrote the page"

  (cd "$state" && exec "${as_user[@]}" "$root/usr/bin/zelbor" -port 0 \
     >"$scratch/stdout" 2>"$scratch/stderr") &
  server_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(ss -Htlnp | awk -v pid="pid=$server_pid," 'index($0, pid) { n = split($4, a, ":"); print a[n]; exit }')
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || fail "the installed server exited: $(cat "$scratch/stderr")"
    sleep 0.1
  done
  [ -n "$port" ] || fail "the installed server did not listen within 10 s"
  reply=$(curl -s -w '\n%{http_code}' "http://127.0.0.1:$port/")
  [ "$reply" = $'<p>the operator\'s page\n\n418' ] || fail "GET / from the installed server: $reply"
  rm "$state/zelbor.html"
  reply=$(curl -s -w '\n%{http_code}' "http://127.0.0.1:$port/")
  [ "$reply" = $'Internal Server Error: Could not read HTML file\n\n500' ] || fail "without a page: $reply"
  grep -q 'Error reading HTML file: open zelbor.html: no such file or directory' "$scratch/stderr" ||
    fail "no log line for the missing page: $(cat "$scratch/stderr")"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
else
  echo "curl or ss missing: the installed server was not run"
fi

# Purge it: the package is forgotten, and in a root that held nothing else every file and
# directory it brought goes.
scratch_dpkg --purge zelbor >"$scratch/remove.log" 2>&1 ||
  { cat "$scratch/remove.log"; fail "dpkg --purge failed"; }
state=$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' zelbor 2>/dev/null || true)
[ -z "$state" ] || [ "${state:0:1}" = u ] || fail "dpkg still knows zelbor after the purge: $state"
left=$(cd "$root" && find . -mindepth 1)
[ -z "$left" ] || fail "left behind after the purge:"$'\n'"$left"

machine_snapshot >"$scratch/machine.after"
diff -u "$scratch/machine.before" "$scratch/machine.after" ||
  fail "the machine's package database or installed zelbor files changed during the test"
echo "the package builds, installs, runs and purges cleanly, and the machine was left untouched"
