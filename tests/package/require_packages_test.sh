#!/usr/bin/env bash
# tools/require_packages.sh where packages cannot be installed: every case must end with one
# message naming the missing packages and a non-zero status, and must not have started an
# install. The tools it looks for are hidden by a PATH without them; apt-get and sudo are
# stand-ins that record how they were called.
# Usage: require_packages_test.sh SOURCE_DIR
set -euo pipefail

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
# A copy that the unprivileged user can read wherever the tree is (a clone in /root is not).
script=$scratch/require_packages.sh
install -m 0644 "$1/tools/require_packages.sh" "$script"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A PATH with what the script itself runs, and none of the build tools.
mkdir "$scratch/bin"
for tool in bash env id sed sort cat; do
  ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
done
# apt-get: update works, the download fails (a machine without network).
cat >"$scratch/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $*" >>"$(dirname "$0")/calls"
case " $* " in *" update "*) exit 0 ;; esac
exit 100
STUB
# sudo that cannot be used without a password, and there is no terminal to ask on.
cat >"$scratch/sudo" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$(dirname "$0")/calls"
exit 1
STUB
chmod 755 "$scratch/apt-get" "$scratch/sudo"

# user|stand-ins|purpose|the message's last line, as a pattern
cases=("self|apt-get|build|^Not root, and sudo cannot be used here"
       "self|apt-get sudo|test|^Not root, and sudo cannot be used here"
       "root|apt-get|build|^apt-get could not download them")
for case in "${cases[@]}"; do
  IFS='|' read -r user stand_ins purpose expected <<<"$case"
  if [ "$user" = root ] && [ "$(id -u)" != 0 ]; then
    echo "case '$case' skipped: not root"
    continue
  fi
  as=()
  if [ "$user" = self ] && [ "$(id -u)" = 0 ]; then
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  rm -rf "$scratch/case" && mkdir -m 755 "$scratch/case"
  cp -a "$scratch/bin/." "$scratch/case/"
  for stand_in in $stand_ins; do cp "$scratch/$stand_in" "$scratch/case/"; done
  : >"$scratch/case/calls" && chmod 666 "$scratch/case/calls"
  status=0
  "${as[@]}" env -i PATH="$scratch/case" bash "$script" "$purpose" </dev/null \
    >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 1 ] || fail "$case: status $status, not 1: $(cat "$scratch/err")"
  grep -q "^make: cannot build: these are missing:" "$scratch/err" || fail "$case: $(cat "$scratch/err")"
  for package in build-essential cmake ninja-build liburing-dev; do
    grep -q "($package)" "$scratch/err" || fail "$case: $package not named: $(cat "$scratch/err")"
  done
  [ "$purpose" != test ] || grep -q "(libgtest-dev)" "$scratch/err" ||
    fail "$case: libgtest-dev not named"
  tail -n 1 "$scratch/err" | grep -q "$expected" || fail "$case: last line: $(tail -n 1 "$scratch/err")"
  if grep -v -e ' update$' -e '--download-only' "$scratch/case/calls" | grep -q 'apt-get'; then
    fail "$case: an install was started: $(cat "$scratch/case/calls")"
  fi
  echo "$case: ok"
done
