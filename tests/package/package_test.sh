#!/usr/bin/env bash
# Builds the Debian package from this build tree, installs it with apt-get as an operator would,
# checks the installed files, runs the installed server the way the unit does (unprivileged, in
# a directory that gets the example page only when it has none), removes the package and checks
# that nothing is left. Needs root and dpkg: exits 77 (skipped) without them.
#
# The package database is the machine's: any zelbor package already installed (say by a run that
# was killed half-way) is purged first, and the package is purged again whatever happens.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2

if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps apt-get cpack flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found"
    exit 77
  fi
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# One package database for the machine: runs from other build trees wait for their turn.
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/tmp
exec 9>"$lock_dir/zelbor-package-test.lock"
flock -w 300 9 || fail "another run held $lock_dir/zelbor-package-test.lock for 5 minutes"

export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -q -y -o DPkg::Lock::Timeout=120 "$@"; }

package_known() { local state; state=$(dpkg-query -W -f='${db:Status-Abbrev}' zelbor 2>/dev/null) && [ "${state:0:1}" != u ]; }
purge_package() {
  if package_known; then
    apt_get purge zelbor >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; return 1; }
  fi
}

scratch=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  purge_package || echo "could not purge the zelbor package" >&2
  rm -rf "$scratch"
}
trap cleanup EXIT

purge_package || fail "could not purge a zelbor package left installed"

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
[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description: $(field Description)"
# No maintainer scripts: installing and removing runs nothing of ours, so a removal can only
# leave behind what dpkg itself would.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' ')
[ "$control" = "./control ./md5sums " ] || fail "control archive holds: $control"
if dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep .; then
  fail "files not owned by root"
fi

# Install it as an operator would.
(cd "$scratch/out" && apt_get install --no-install-recommends "./$(basename "$deb")") \
  >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "apt-get install failed"; }
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' zelbor)" = "ii " ] || fail "not installed after apt-get"
dpkg -L zelbor >"$scratch/files"
for file in /usr/bin/zelbor /usr/share/man/man1/zelbor.1 /usr/share/doc/zelbor/zelbor.html \
            /usr/share/doc/zelbor/zelbor.service; do
  grep -qx "$file" "$scratch/files" || fail "$file is not in the package"
  [ -f "$file" ] || fail "$file was not installed"
done
status=0
/usr/bin/zelbor -h 2>"$scratch/usage" || status=$?
[ "$status" = 0 ] || fail "zelbor -h exited with $status"
grep -q -- '-port int' "$scratch/usage" || fail "zelbor -h printed no usage text"
if command -v man >/dev/null; then
  [ "$(man -w zelbor)" = /usr/share/man/man1/zelbor.1 ] || fail "man -w zelbor: $(man -w zelbor)"
fi
unit=/usr/share/doc/zelbor/zelbor.service
if command -v systemd-analyze >/dev/null; then
  report=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify:"$'\n'"$report"
  if grep -q zelbor <<<"$report"; then
    fail "systemd-analyze verify complains:"$'\n'"$report"
  fi
fi

# Run the installed server as the unit does, without systemd: the unit's ExecStartPre in an
# empty directory owned by an unprivileged user, then the server as that user.
if command -v curl >/dev/null && command -v setpriv >/dev/null && command -v ss >/dev/null &&
   id nobody >/dev/null 2>&1; then
  state=$scratch/state
  mkdir "$state"
  chown nobody "$state"
  as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
  prepare=$(sed -n 's/^ExecStartPre=-//p' "$unit")
  [ -n "$prepare" ] || fail "the unit has no ExecStartPre=- line"
  (cd "$state" && eval "as_nobody $prepare") || fail "ExecStartPre failed: $prepare"
  cmp /usr/share/doc/zelbor/zelbor.html "$state/zelbor.html" || fail "ExecStartPre did not copy the page"
  echo "<p>the operator's page" >"$state/zelbor.html"
  (cd "$state" && eval "as_nobody $prepare") || fail "ExecStartPre failed with a page present"
  [ "$(cat "$state/zelbor.html")" = "<p>the operator's page" ] || fail "ExecStartPre overwrote the page"

  (cd "$state" && exec setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
     /usr/bin/zelbor -port 0 >"$scratch/stdout" 2>"$scratch/stderr") &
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
  echo "curl, setpriv, ss or the user nobody missing: the installed server was not run"
fi

# Remove it: every file must go, and a directory may stay only if another package owns it.
apt_get remove zelbor >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "apt-get remove failed"; }
if package_known; then
  fail "dpkg still knows zelbor after removal: $(dpkg-query -W -f='${db:Status-Abbrev}' zelbor)"
fi
while read -r path; do
  [ -e "$path" ] || continue
  [ -d "$path" ] || fail "$path was left behind"
  dpkg -S "$path" >/dev/null 2>&1 || fail "directory $path was left behind"
done <"$scratch/files"
echo "the package builds, installs, runs and removes cleanly"
