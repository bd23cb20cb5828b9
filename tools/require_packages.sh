#!/usr/bin/env bash
# What the Makefile runs before it builds: checks that the tools and libraries a target needs
# are there and, on Debian or Ubuntu, installs the missing ones with apt-get (as root, or
# through sudo), saying what it installs. Elsewhere, or where it cannot install (no root, no
# sudo, no network), it names the missing packages and exits 1 without installing any of them.
# Usage: require_packages.sh build|test|image
set -euo pipefail

purpose=${1:-build}
case $purpose in
  build) wanted=(build-essential cmake ninja-build liburing-dev) ;;
  test) wanted=(build-essential cmake ninja-build liburing-dev libgtest-dev git) ;;
  # The static binary links liburing.a, which liburing-dev ships beside the shared library.
  image) wanted=(build-essential cmake ninja-build liburing-dev) ;;
  *)
    echo "usage: $0 build|test|image" >&2
    exit 2
    ;;
esac

compiles() { printf '#include <%s>\nint main() {}\n' "$1" | g++ -std=c++20 -fsyntax-only -x c++ - 2>/dev/null; }
# CMakePresets.json needs schema version 6, which CMake reads from 3.25 on.
cmake_recent() {
  local version
  version=$(cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')
  [ -n "$version" ] && printf '3.25\n%s\n' "$version" | sort -C -V
}
# Whether what a package provides is usable, by the commands and headers the build uses, so the
# check holds on any system, whatever installed them.
present() {
  case $1 in
    build-essential) command -v g++ >/dev/null && command -v make >/dev/null ;;
    cmake) cmake_recent ;;
    ninja-build) command -v ninja >/dev/null ;;
    liburing-dev) command -v g++ >/dev/null && compiles liburing.h ;;
    libgtest-dev) command -v g++ >/dev/null && compiles gtest/gtest.h ;;
    git) command -v git >/dev/null ;;
  esac
}
describe() {
  case $1 in
    build-essential) echo "g++ (C++20) and make (build-essential)" ;;
    cmake) echo "CMake 3.25 or later (cmake)" ;;
    ninja-build) echo "Ninja (ninja-build)" ;;
    liburing-dev) echo "liburing headers and libraries (liburing-dev)" ;;
    libgtest-dev) echo "GoogleTest (libgtest-dev)" ;;
    git) echo "git" ;;
  esac
}
missing_packages() {
  local package
  for package in "${wanted[@]}"; do
    present "$package" || echo "$package"
  done
}

mapfile -t missing < <(missing_packages)
[ ${#missing[@]} -eq 0 ] && exit 0

give_up() {
  local package
  echo "make: cannot build: these are missing:" >&2
  for package in "${missing[@]}"; do
    echo "  $(describe "$package")" >&2
  done
  echo "$1" >&2
  exit 1
}

debian_like=false
if [ -r /etc/os-release ] && command -v apt-get >/dev/null; then
  # shellcheck disable=SC1091
  ids=$(. /etc/os-release && echo "${ID:-} ${ID_LIKE:-}")
  case " $ids " in *" debian "* | *" ubuntu "*) debian_like=true ;; esac
fi
$debian_like ||
  give_up "Install them with your system's package manager (Debian names: ${missing[*]}), then run make again."

manual="Install them as root with: apt-get update && apt-get install ${missing[*]}"
if [ "$(id -u)" = 0 ]; then
  as_root=()
elif command -v sudo >/dev/null && { [ -t 0 ] || sudo -n true 2>/dev/null; }; then
  as_root=(sudo)
else
  give_up "Not root, and sudo cannot be used here. $manual"
fi

echo "make: installing with apt-get: ${missing[*]}"
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y --no-install-recommends)
# Every package is downloaded before any is unpacked, so a machine without network (or a
# mirror that lacks one of them) is left with nothing half installed.
"${as_root[@]}" apt-get -q update >&2 || give_up "apt-get update failed. $manual"
"${apt[@]}" --download-only install "${missing[@]}" >&2 ||
  give_up "apt-get could not download them. $manual"
"${apt[@]}" install "${missing[@]}" >&2 || give_up "apt-get install failed. $manual"

mapfile -t missing < <(missing_packages)
[ ${#missing[@]} -eq 0 ] ||
  give_up "apt-get installed them, but this system's versions do not do (CMake must be 3.25 or later)."
