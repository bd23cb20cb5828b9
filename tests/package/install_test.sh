#!/usr/bin/env bash
# Installs the build into a scratch prefix, as `make install` does, and checks what lands where:
# exactly the four files, a binary that runs, the manual page formatting without a warning, and a
# unit rewritten to the prefix that systemd accepts. Needs no root.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/opt/zelbor

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }

installed=$(cd "$prefix" && find . -type f -printf '%P\n' | sort | tr '\n' ' ')
expected="bin/zelbor share/doc/zelbor/zelbor.html share/doc/zelbor/zelbor.service share/man/man1/zelbor.1 "
[ "$installed" = "$expected" ] || fail "installed files: '$installed', expected '$expected'"

status=0
"$prefix/bin/zelbor" -h 2>"$scratch/usage" || status=$?
[ "$status" = 0 ] || fail "zelbor -h exited with $status"
grep -q -- '-port int' "$scratch/usage" || fail "zelbor -h printed no usage text"

cmp "$source/example/zelbor.html" "$prefix/share/doc/zelbor/zelbor.html" ||
  fail "the example page was changed on the way"

# The unit must name the installed binary and page, and differ from the shipped one in nothing
# but those paths.
unit=$prefix/share/doc/zelbor/zelbor.service
grep -qx "ExecStart=$prefix/bin/zelbor -port 8080" "$unit" || fail "ExecStart not rewritten: $(grep ExecStart= "$unit")"
grep -q "cp $prefix/share/doc/zelbor/zelbor.html zelbor.html" "$unit" || fail "ExecStartPre not rewritten"
sed "s|$prefix/bin/|/usr/bin/|g; s|$prefix/share/|/usr/share/|g" "$unit" | diff -u "$source/packaging/zelbor.service" - ||
  fail "the installed unit differs from packaging/zelbor.service in more than its paths"

page=$prefix/share/man/man1/zelbor.1
if command -v groff >/dev/null; then
  warnings=$(groff -ww -man -z "$page" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warns about the manual page:"$'\n'"$warnings"
else
  echo "groff not found: manual page not checked with groff"
fi
if command -v mandoc >/dev/null; then
  warnings=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc lint: $warnings"
fi

if command -v systemd-analyze >/dev/null; then
  # verify checks that ExecStart names an executable and that man:zelbor(1) resolves.
  report=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify:"$'\n'"$report"
  if grep -q zelbor <<<"$report"; then
    fail "systemd-analyze verify complains:"$'\n'"$report"
  fi
else
  echo "systemd-analyze not found: unit not verified"
fi
echo "install layout, manual page and unit are fine"
