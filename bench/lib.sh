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

# The packages of the pairs whose command (or, for a path, file) is missing.
missing_packages() { # cmd-or-/path:package ...
  local pair what
  for pair in "$@"; do
    what=${pair%%:*}
    if [[ $what == /* ]]; then
      [[ -e $what ]] || echo "${pair#*:}"
    else
      command -v "$what" > /dev/null 2>&1 || echo "${pair#*:}"
    fi
  done
}

# Installs the named Debian packages; false when that fails.
install_packages() { # package ...
  say "installing $*"
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq > /dev/null &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$@" > /dev/null || return 1
  # Installing nginx may start the distribution's own service; it is not ours to keep running,
  # but neither is it ours to stop, so only say so.
  if pgrep -x nginx > /dev/null 2>&1; then
    say "note: an nginx service is running (started by its package); it listens elsewhere"
  fi
}

# Installs the Debian packages named when their command (or file, for a path) is missing, and
# stops the script when that fails.
need_packages() { # cmd-or-/path:package ...
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [[ ${#missing[@]} -eq 0 ]] && return 0
  install_packages "${missing[@]}" || die "could not install ${missing[*]}"
}

# The same for packages the script can do without: it only says when they cannot be had.
want_packages() { # cmd-or-/path:package ...
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [[ ${#missing[@]} -eq 0 ]] && return 0
  install_packages "${missing[@]}" || say "note: could not install ${missing[*]}; going on without"
}

build_release() { # extra cmake flags...
  say "building the release binary from $SOURCE_DIR in $BUILD_DIR"
  mkdir -p "$(dirname "$BUILD_DIR")"
  cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELBOR_TESTS=OFF \
    "$@" > "$BUILD_DIR.configure.log" 2>&1 || { cat "$BUILD_DIR.configure.log"; die "cmake failed"; }
}

# At most JOBS compilers at once (6): the machine is shared.
build_targets() { # targets...
  local target
  for target in "$@"; do
    cmake --build "$BUILD_DIR" -j "${JOBS:-6}" --target "$target" > "$BUILD_DIR.build.log" 2>&1 ||
      { tail -40 "$BUILD_DIR.build.log"; die "building $target failed"; }
  done
}

# True when the configured build has the io_uring floor server (liburing was found).
has_uring_floor() {
  grep -q '^LIBURING_LIBRARY:FILEPATH=/' "$BUILD_DIR/CMakeCache.txt" 2> /dev/null &&
    grep -q '^LIBURING_INCLUDE_DIR:PATH=/' "$BUILD_DIR/CMakeCache.txt"
}

# Builds the server of commit `ref` of this repository for comparison: an export of that
# commit (git archive) and a build directory of its own beside BUILD_DIR, both kept per commit
# so that a second run with the same baseline rebuilds nothing. Sets BASE_BIN and BASE_LABEL;
# stops the script when the ref names no commit or its build fails.
build_baseline() { # ref
  local ref=$1 commit root
  commit=$(git -C "$REPO_DIR" rev-parse --verify --quiet "$ref^{commit}") ||
    die "BASELINE=$ref names no commit of $REPO_DIR"
  root=$(dirname "$BUILD_DIR")/bench-base-${commit:0:12}
  if [[ ! -f $root/source.done ]]; then
    rm -rf "$root/source"
    mkdir -p "$root/source"
    git -C "$REPO_DIR" archive "$commit" | tar -x -C "$root/source" ||
      die "could not export the baseline $ref"
    touch "$root/source.done"
  fi
  (
    SOURCE_DIR=$root/source
    BUILD_DIR=$root/build
    build_release
    build_targets zelbor
  ) || die "the baseline $ref (${commit:0:12}) did not build (log above); nothing was measured"
  BASE_BIN=$(find "$root/build" -type f -name zelbor -perm -u+x | head -1)
  [[ -n $BASE_BIN ]] || die "the baseline $ref built no zelbor binary"
  BASE_LABEL="$ref (${commit:0:12})"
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

# A port no socket uses, below the ephemeral range when there is room there: the kernel gives
# client connections (thousands of them, wrk's and other people's) ports from that range, and
# a listener cannot bind a port a connection holds.
free_port() {
  local low high from=20000 span=20000 port tries
  if read -r low high < /proc/sys/net/ipv4/ip_local_port_range 2> /dev/null; then
    if ((low - 10000 >= 2000)); then
      from=10000 span=$((low - 10000))
    elif ((65535 - high >= 2000)); then
      from=$((high + 1)) span=$((65535 - high))
    fi
  fi
  for ((tries = 0; tries < 200; tries++)); do
    port=$((from + (RANDOM * 32768 + RANDOM) % span))
    if ! ss -Htan "sport = :$port" 2> /dev/null | grep -q .; then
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
  # The body doubles until it is long enough: a line at a time is slow for a page of MiBs.
  local body=$line
  while ((${#head} + ${#body} < size)); do body+=$body; done
  text=$head$body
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

# Starts zelbor (or another build of it) on `port` in `docroot`, pinned to `cpus`, with the
# environment variables of `env` ("NAME=value ..."; ZELBOR_ENV when not given) added to its
# own, and with `transport` (ZELBOR_TRANSPORT when not given): "epoll" runs it with io_uring
# refused (bench/without_io_uring.cc), so that it serves with its epoll transport; sets
# SERVER_PID.
start_zelbor() { # port docroot cpus log [binary [env [transport]]]
  local binary=${5:-$ZELBOR_BIN} variables=() wrapper=()
  read -r -a variables <<< "${6-${ZELBOR_ENV:-}}"
  local variable
  for variable in "${variables[@]}"; do
    [[ $variable == [A-Za-z_]*=* ]] || die "not NAME=value in the server's environment: $variable"
  done
  case ${7-${ZELBOR_TRANSPORT:-}} in
    "" | default) ;;
    epoll) wrapper=("$BUILD_DIR/bench/without_io_uring") ;;
    *) die "unknown transport: ${7-${ZELBOR_TRANSPORT:-}} (default or epoll)" ;;
  esac
  (cd "$2" && ulimit -n "$(ulimit -Hn)" &&
    exec env "${variables[@]}" taskset -c "$3" "${wrapper[@]}" "$binary" -port "$1") > "$4" 2>&1 &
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

# Starts bench/uring_floor_server.cc serving `docroot`, pinned to `cpus`; sets SERVER_PID.
# False (its output shown) when it does not start, as where the kernel refuses io_uring.
start_uring_floor() { # port docroot cpus log
  (cd "$2" && ulimit -n "$(ulimit -Hn)" &&
    exec taskset -c "$3" "$BUILD_DIR/bench/uring_floor_server" "$1") > "$4" 2>&1 &
  SERVER_PID=$!
  STARTED_PIDS+=("$SERVER_PID")
  wait_for_port "$1" "$SERVER_PID" || {
    cat "$4"
    stop_pid "$SERVER_PID"
    return 1
  }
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

# Makes the run's scratch directory, WORK; however the script ends, the processes it started
# are stopped and the directory is removed.
make_work_dir() { # name
  WORK=$(mktemp -d "/tmp/zelbor-$1.XXXXXX")
  trap 'stop_started; rm -rf "$WORK"' EXIT
  trap 'exit 130' INT TERM
}

stop_started() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    stop_pid "$pid"
  done
  STARTED_PIDS=()
}

# The container benchmarks' containers: each script adds what it starts to CONTAINERS, and
# remove_containers removes them, however the script ends.
CONTAINERS=()
remove_containers() {
  local container
  for container in "${CONTAINERS[@]}"; do
    podman rm -f -t 0 "$container" > /dev/null 2>&1 || true
  done
  CONTAINERS=()
}

# Builds the container image of this tree as IMAGE, in the build folder BUILD_FOLDER.
build_image() { # image build_folder
  say "building the image $1"
  make -s -C "$REPO_DIR" image BUILD="$2" IMAGE="$1" JOBS="${JOBS:-6}" > "$WORK/image.log" 2>&1 ||
    { tail -40 "$WORK/image.log"; die "make image failed"; }
}

# Sets RUN_FLAGS to what podman needs to run IMAGE here: nothing, or, where it cannot run a
# container with its defaults (crun refuses hybrid cgroups, the default ulimits cannot always
# be set), runc and explicit limits with NOFILE descriptors, as tests/package/image_test.sh does.
set_run_flags() { # image nofile
  RUN_FLAGS=()
  if ! podman run --rm "$1" -help > /dev/null 2>&1; then
    RUN_FLAGS=(--ulimit "nofile=$2:$2" --ulimit nproc=32768:32768)
    command -v runc > /dev/null && RUN_FLAGS+=(--runtime runc)
    podman run --rm "${RUN_FLAGS[@]}" "$1" -help > /dev/null 2>&1 ||
      die "the image does not run, even with ${RUN_FLAGS[*]}"
  fi
}
