# Shared by load_bench.sh and idle_bench.sh: finding the usable cores, building the release
# binary, making the pages, and starting zelbor and nginx on loopback. Every process started
# here is recorded by PID and only those are stopped.
# shellcheck shell=bash

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
# SOURCE_DIR may name another tree to build the server from (e.g. an export of one commit).
SOURCE_DIR=${SOURCE_DIR:-$REPO_DIR}
BUILD_DIR=${BUILD_DIR:-$REPO_DIR/build/bench-release}
ZELBOR_BIN=$BUILD_DIR/src/server_main/zelbor

STARTED_PIDS=()

say() { printf '%s\n' "$*"; }
die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# Installs the Debian packages named when their command is missing.
need_packages() { # cmd:package ...
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" > /dev/null 2>&1 || missing+=("${pair#*:}")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  say "installing ${missing[*]}"
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq > /dev/null &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" > /dev/null ||
    die "could not install ${missing[*]}"
  # Installing nginx may start the distribution's own service; it is not ours to keep running,
  # but neither is it ours to stop, so only say so.
  if pgrep -x nginx > /dev/null 2>&1; then
    say "note: an nginx service is running (started by its package); it listens elsewhere"
  fi
}

build_release() { # extra cmake flags...
  say "building the release binary from $SOURCE_DIR in $BUILD_DIR"
  mkdir -p "$(dirname "$BUILD_DIR")"
  cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELBOR_TESTS=OFF \
    "$@" > "$BUILD_DIR.configure.log" 2>&1 || { cat "$BUILD_DIR.configure.log"; die "cmake failed"; }
}

build_targets() { # targets...
  local target
  for target in "$@"; do
    cmake --build "$BUILD_DIR" --target "$target" > "$BUILD_DIR.build.log" 2>&1 ||
      { tail -40 "$BUILD_DIR.build.log"; die "building $target failed"; }
  done
}

# The CPUs this process may run on (its affinity), as a list of numbers.
allowed_cpus() {
  local list
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  local part
  for part in ${list//,/ }; do
    if [[ $part == *-* ]]; then
      seq "${part%-*}" "${part#*-}"
    else
      echo "$part"
    fi
  done
}

# The cgroup CPU quota in whole cores, or empty when there is none.
cgroup_cpu_limit() {
  local quota period
  if [[ -r /sys/fs/cgroup/cpu.max ]]; then
    read -r quota period < /sys/fs/cgroup/cpu.max
  elif [[ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]]; then
    quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
    period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
  fi
  if [[ -n ${quota:-} && $quota != max && $quota -gt 0 ]]; then
    echo $(((quota + period - 1) / period))
  fi
}

# Sets CPUS (array of usable CPU numbers) and CPU_NOTE (how they were found).
find_usable_cpus() {
  mapfile -t CPUS < <(allowed_cpus)
  local limit
  limit=$(cgroup_cpu_limit)
  CPU_NOTE="nproc ${#CPUS[@]} (affinity ${CPUS[0]}-${CPUS[-1]})"
  if [[ -n $limit ]]; then
    CPU_NOTE+=", cgroup cpu limit $limit cores"
    if ((limit < ${#CPUS[@]})); then
      CPUS=("${CPUS[@]:0:limit}")
    fi
  else
    CPU_NOTE+=", no cgroup cpu limit"
  fi
  if [[ -n ${BENCH_CPUS:-} ]]; then
    read -r -a CPUS <<< "${BENCH_CPUS//,/ }"
    CPU_NOTE+=", BENCH_CPUS=${BENCH_CPUS} given"
  fi
  CPU_NOTE+="; usable ${#CPUS[@]}"
}

# "a,b,c" of CPUS[from] .. CPUS[from+count-1].
cpu_list() { # from count
  local IFS=,
  echo "${CPUS[*]:$1:$2}"
}

free_port() {
  local port tries
  for ((tries = 0; tries < 200; tries++)); do
    port=$((20000 + RANDOM % 20000))
    if ! ss -Htln "sport = :$port" 2> /dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  die "no free port found"
}

# An HTML page of exactly `size` bytes.
make_page() { # path size
  local path=$1 size=$2
  local head=$'<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>zelbor</title></head>\n<body>\n'
  local line=$'<p>I am a teapot: short and stout, here is my handle, here is my spout.</p>\n'
  local tail=$'\n</body></html>\n' text
  text=$head
  while ((${#text} < size)); do text+=$line; done
  text=${text:0:size-${#tail}}$tail
  printf '%s' "$text" > "$path"
  [[ $(stat -c %s "$path") -eq $size ]] || die "page $path has the wrong size"
}

wait_for_port() { # port pid
  local i
  for ((i = 0; i < 100; i++)); do
    if ss -Htln "sport = :$1" 2> /dev/null | grep -q .; then return 0; fi
    kill -0 "$2" 2> /dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Starts zelbor on `port` in `docroot`, pinned to `cpus`; sets SERVER_PID.
start_zelbor() { # port docroot cpus log
  (cd "$2" && ulimit -n "$(ulimit -Hn)" && exec taskset -c "$3" "$ZELBOR_BIN" -port "$1") \
    > "$4" 2>&1 &
  SERVER_PID=$!
  STARTED_PIDS+=("$SERVER_PID")
  wait_for_port "$1" "$SERVER_PID" || { cat "$4"; die "zelbor did not start"; }
}

# Starts bench/floor_server.cc serving `docroot`, pinned to `cpus`; sets SERVER_PID.
# With a new connection per request (mode "close") its workers accept for themselves.
start_floor() { # port docroot cpus log [close]
  local mode=()
  [[ ${5:-} == close ]] && mode=(--accept-in-workers)
  (cd "$2" && ulimit -n "$(ulimit -Hn)" &&
    exec taskset -c "$3" "$BUILD_DIR/bench/floor_server" "$1" "${mode[@]}") > "$4" 2>&1 &
  SERVER_PID=$!
  STARTED_PIDS+=("$SERVER_PID")
  wait_for_port "$1" "$SERVER_PID" || { cat "$4"; die "floor_server did not start"; }
}

# Writes an nginx configuration for the same job: every request gets 418 and the page file,
# opened and read per request (no open_file_cache), no access log, connections never closed
# by the request count.
write_nginx_conf() { # conf prefix port docroot workers sendfile(on|off)
  local conf=$1 prefix=$2 port=$3 docroot=$4 workers=$5 sendfile=$6
  mkdir -p "$prefix/tmp"
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  cat > "$conf" << CONF
$user_line
worker_processes $workers;
worker_rlimit_nofile 20000;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events {
    worker_connections 16384;
}
http {
    access_log off;
    sendfile $sendfile;
    keepalive_requests 1000000000;
    keepalive_timeout 600s;
    types { text/html html; }
    default_type text/html;
    charset utf-8;
    client_body_temp_path $prefix/tmp/body;
    proxy_temp_path $prefix/tmp/proxy;
    fastcgi_temp_path $prefix/tmp/fastcgi;
    uwsgi_temp_path $prefix/tmp/uwsgi;
    scgi_temp_path $prefix/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $docroot;
        location / {
            return 418;
        }
        error_page 418 /zelbor.html;
        location = /zelbor.html {
            internal;
        }
    }
}
CONF
}

# Starts nginx with `conf`, pinned to `cpus`; sets SERVER_PID to the master's PID.
start_nginx() { # conf prefix port cpus
  (ulimit -n "$(ulimit -Hn)" && exec taskset -c "$4" nginx -p "$2" -e "$2/error.log" -c "$1") \
    > "$2/stdout.log" 2>&1 &
  SERVER_PID=$!
  STARTED_PIDS+=("$SERVER_PID")
  wait_for_port "$3" "$SERVER_PID" || { cat "$2/stdout.log" "$2/error.log"; die "nginx did not start"; }
}

# The PIDs of nginx's workers, comma separated.
nginx_workers() { # master_pid
  local pids
  pids=$(pgrep -P "$1" | paste -sd, -)
  echo "$pids"
}

# Checks that the server on `port` answers 418 with exactly the page's bytes, and keeps the
# connection open for a second request.
check_server() { # name port page
  local name=$1 port=$2 page=$3 body code reused
  body=$(mktemp)
  code=$(curl -s --max-time 5 -o "$body" -w '%{http_code}' "http://127.0.0.1:$port/")
  [[ $code == 418 ]] || die "$name answered $code, not 418"
  cmp -s "$body" "$page" || die "$name did not send the page bytes"
  reused=$(curl -sv --max-time 5 -o /dev/null -o /dev/null "http://127.0.0.1:$port/" \
    "http://127.0.0.1:$port/" 2>&1 | grep -ci 're-using existing connection' || true)
  [[ $reused -ge 1 ]] || die "$name did not keep the connection alive"
  rm -f "$body"
}

stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2> /dev/null || return 0
  kill -TERM "$pid" 2> /dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

stop_started() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    stop_pid "$pid"
  done
  STARTED_PIDS=()
}
