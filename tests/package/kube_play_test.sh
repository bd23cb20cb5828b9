#!/usr/bin/env bash
# Runs deploy/kubernetes.yaml in a real engine, `podman kube play`, on the image that
# `make image` builds: the Deployment, its ConfigMap volume and its security context as written.
# The copy that is played differs only where podman needs it to: the image's local name, one
# replica (podman publishes the container port on the host, so replicas would clash there), and
# that port published on a free port of 127.0.0.1. It checks that the pod serves the
# ConfigMap's page byte for byte, that its process runs as the security context says (user and
# group, no capabilities, no privilege escalation, a seccomp filter, the root file system and
# the page read-only) inside the resource limits, and that `podman kube down` leaves no pod,
# container or volume behind. Then the same with the commented Localhost seccomp profile taken
# instead of RuntimeDefault, under which the server serves through io_uring.
# Needs podman, curl and python3 with PyYAML: exits 77 (skipped) without them.
# Usage: kube_play_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail

source_dir=$1
scratch=$2

for tool in podman curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found"
    exit 77
  fi
done
if ! python3 -c 'import yaml' 2>/dev/null; then
  echo "skipped: python3 with the yaml module not found (Debian: python3-yaml)"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

image=localhost/zelbor-kube-play-test:$$
manifest=$source_dir/deploy/kubernetes.yaml
played=""         # the rendered manifest that is up, for the clean-up
made_volume=""    # the ConfigMap's volume, when this test made it
# The pod's infra image, which podman builds on first use: removed again if this run made it
# and no container of anyone's uses it (a plain rmi refuses then).
pause_images() { podman images --format '{{.Repository}}:{{.Tag}}' | grep '^localhost/podman-pause:' || true; }
pause_before=$(pause_images)
cleanup() {
  if [ -n "$played" ]; then
    podman kube down "$played" >/dev/null 2>&1 || true
  fi
  if [ -n "$made_volume" ]; then
    podman volume rm -f "$made_volume" >/dev/null 2>&1 || true
  fi
  podman rmi -f "$image" >/dev/null 2>&1 || true
  local pause
  for pause in $(pause_images); do
    grep -qxF "$pause" <<<"$pause_before" || podman rmi "$pause" >/dev/null 2>&1 || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
rm -rf "$scratch"
mkdir -p "$scratch"

# The names podman gives what it makes are the manifest's own, the same on every run: one run
# at a time on this machine, whatever tree it comes from.
if command -v flock >/dev/null; then
  exec 9>/tmp/zelbor-kube-play-test.lock
  flock -w 600 9 || fail "another run of this test held /tmp/zelbor-kube-play-test.lock for 10 minutes"
fi

echo "== make image IMAGE=$image"
make -s -C "$source_dir" image BUILD="$scratch/build" IMAGE="$image" JOBS=4 >"$scratch/make.log" 2>&1 ||
  { tail -n 40 "$scratch/make.log"; fail "make image failed"; }

# As in image_test.sh: where a plain run fails, this machine needs the runc runtime and explicit
# limits, which `podman kube play` takes from a containers.conf only.
if ! podman run --rm "$image" -help >/dev/null 2>&1; then
  {
    echo "[containers]"
    echo "default_ulimits = [\"nofile=20000:20000\", \"nproc=32768:32768\"]"
    if command -v runc >/dev/null; then
      echo "[engine]"
      echo "runtime = \"runc\""
    fi
  } >"$scratch/containers.conf"
  export CONTAINERS_CONF=$scratch/containers.conf
  podman run --rm "$image" -help >/dev/null 2>&1 ||
    fail "the image does not run, even with $(tr '\n' ' ' <"$CONTAINERS_CONF")"
  echo "this machine needs a containers.conf: $(tr '\n' ' ' <"$CONTAINERS_CONF")"
fi

# Writes the copy to play ($scratch/played.yaml), the ConfigMap's page ($scratch/page) and, in
# shell syntax, what the manifest asks for ($scratch/expected). With "io_uring", the commented
# Localhost profile replaces RuntimeDefault; podman 4.3 reads a pod's profile from the
# annotation that Kubernetes had before the field, so that is set to the same profile.
render() { # port seccomp(default|io_uring)
  python3 - "$manifest" "$image" "$1" "$2" "$scratch" <<'PYTHON'
import re
import sys
import yaml

path, image, port, seccomp, scratch = sys.argv[1:]
text = open(path).read()
documents = [d for d in yaml.safe_load_all(text) if d]
(config_map,) = [d for d in documents if d["kind"] == "ConfigMap"]
(deployment,) = [d for d in documents if d["kind"] == "Deployment"]
pod = deployment["spec"]["template"]
(container,) = pod["spec"]["containers"]

deployment["spec"]["replicas"] = 1
container["image"] = image
(http,) = container["ports"]
http["hostIP"], http["hostPort"] = "127.0.0.1", int(port)
context = pod["spec"]["securityContext"]
if seccomp == "io_uring":
    lines = re.findall(r"^ *#\s+((?:type: Localhost|localhostProfile: \S+))$", text, re.M)
    profile = yaml.safe_load("\n".join(lines)) if lines else {}
    if profile.get("type") != "Localhost" or not profile.get("localhostProfile"):
        sys.exit("the manifest shows no commented Localhost seccompProfile")
    context["seccompProfile"] = profile
    pod.setdefault("metadata", {}).setdefault("annotations", {})[
        "seccomp.security.alpha.kubernetes.io/pod"] = "localhost/" + profile["localhostProfile"]
with open(f"{scratch}/played.yaml", "w") as out:
    yaml.safe_dump_all(documents, out, sort_keys=False)
with open(f"{scratch}/page", "w") as out:
    out.write(config_map["data"]["zelbor.html"])

def quantity(text, unit):
    suffixes = {"m": 0.001, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 1e3, "M": 1e6, "G": 1e9}
    match = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", str(text))
    return round(float(match.group(1)) * suffixes.get(match.group(2), 1) / unit)

merged = {**context, **container.get("securityContext", {})}
limits = container["resources"]["limits"]
expected = {
    "user": merged["runAsUser"], "group": merged["runAsGroup"],
    "read_only_root": int(merged.get("readOnlyRootFilesystem", False)),
    "no_new_privileges": int(merged.get("allowPrivilegeEscalation") is False),
    "drops_all": int(merged.get("capabilities", {}).get("drop") == ["ALL"]),
    "memory_limit": quantity(limits["memory"], 1), "cpu_limit_milli": quantity(limits["cpu"], 0.001),
    "volume": config_map["metadata"]["name"],
    "profile": context["seccompProfile"].get("localhostProfile", ""),
}
with open(f"{scratch}/expected", "w") as out:
    out.writelines(f"expected_{k}={v}\n" for k, v in expected.items())
PYTHON
  # shellcheck disable=SC1091
  source "$scratch/expected"
}

# The value of a file of the process's cgroup: in the controller's folder under cgroup v1, in
# the unified hierarchy under v2.
cgroup_value() { # pid controller v1-file v2-file
  local path
  path=$(awk -F: -v c="$2" '{ n = split($2, names, ","); for (i = 1; i <= n; i++) if (names[i] == c) print $3 }' "/proc/$1/cgroup")
  if [ -n "$path" ] && [ -r "/sys/fs/cgroup/$2$path/$3" ]; then
    cat "/sys/fs/cgroup/$2$path/$3"
    return 0
  fi
  path=$(awk -F: '$1 == 0 { print $3 }' "/proc/$1/cgroup")
  if [ -r "/sys/fs/cgroup$path/$4" ]; then
    cat "/sys/fs/cgroup$path/$4"
    return 0
  fi
  echo "no $3 or $4 in the cgroup of process $1" >&2
  return 1
}

# Checks what the security context and the limits ask for, read from the process itself.
check_process() { # pid
  local pid=$1 status
  status=$(cat "/proc/$pid/status")
  field() { awk -v f="$1:" '$1 == f { $1 = ""; print substr($0, 2) }' <<<"$status"; }
  local ids
  ids=$(field Uid)
  [ "$ids" = "$(printf '%s %s %s %s' "$expected_user"{,,,})" ] || fail "user ids are $ids, not $expected_user"
  ids=$(field Gid)
  [ "$ids" = "$(printf '%s %s %s %s' "$expected_group"{,,,})" ] || fail "group ids are $ids, not $expected_group"
  if [ "$expected_drops_all" = 1 ]; then
    [ "$(field CapEff)$(field CapPrm)$(field CapBnd)" = "$(printf '0%.0s' $(seq 48))" ] ||
      fail "capabilities left: effective $(field CapEff), bounding $(field CapBnd)"
  fi
  [ "$(field NoNewPrivs)" = "$expected_no_new_privileges" ] ||
    fail "no_new_privs is $(field NoNewPrivs), but allowPrivilegeEscalation asks for $expected_no_new_privileges"
  [ "$(field Seccomp)" = 2 ] || fail "no seccomp filter (Seccomp: $(field Seccomp))"
  local root srv
  root=$(awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo" | tail -n 1)
  srv=$(awk '$5 == "/srv" { print $6 }' "/proc/$pid/mountinfo" | tail -n 1)
  [ "$([[ $root == ro* ]] && echo 1 || echo 0)" = "$expected_read_only_root" ] ||
    fail "the root file system is mounted $root, but readOnlyRootFilesystem is $expected_read_only_root"
  [[ $srv == ro* ]] || fail "the page volume at /srv is mounted '$srv', not read-only"

  local memory cpu quota period
  memory=$(cgroup_value "$pid" memory memory.limit_in_bytes memory.max) || fail "no memory limit found"
  [ "$memory" = "$expected_memory_limit" ] || fail "memory limit $memory, not $expected_memory_limit"
  cpu=$(cgroup_value "$pid" cpu cpu.cfs_quota_us cpu.max) || fail "no cpu quota found"
  read -r quota period <<<"$cpu"
  [ -n "$period" ] || period=$(cgroup_value "$pid" cpu cpu.cfs_period_us cpu.max) || fail "no cpu period found"
  [ "$((quota * 1000 / period))" = "$expected_cpu_limit_milli" ] ||
    fail "cpu quota $quota per $period us, not ${expected_cpu_limit_milli}m"
}

uses_io_uring() { # pid
  ls -l "/proc/$1/fd" 2>/dev/null | grep -q 'anon_inode:\[io_uring\]'
}

# Plays the manifest, checks the pod, takes it down and checks that nothing is left.
play() { # seccomp(default|io_uring)
  local seccomp=$1 attempt port out flags=()
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    render "$port" "$seccomp" || fail "could not render the manifest"
    if podman volume exists "$expected_volume"; then
      fail "a volume $expected_volume exists already, not made by this test (podman volume rm $expected_volume)"
    fi
    flags=()
    if [ -n "$expected_profile" ]; then
      mkdir -p "$scratch/seccomp"
      cp "$source_dir/deploy/$expected_profile" "$scratch/seccomp/$expected_profile" ||
        fail "the manifest names the profile $expected_profile, which deploy/ does not hold"
      flags=(--seccomp-profile-root "$scratch/seccomp")
    fi
    played=$scratch/played.yaml
    made_volume=$expected_volume
    if out=$(podman kube play "${flags[@]}" "$played" 2>&1); then
      break
    fi
    podman kube down "$played" >/dev/null 2>&1 || true
    podman volume rm -f "$expected_volume" >/dev/null 2>&1 || true
    played="" made_volume=""
    grep -q 'address already in use' <<<"$out" ||
      fail "podman kube play: $(grep -v 'healthcheck' <<<"$out")"
    [ "$attempt" = 5 ] && fail "no free port after 5 tries"
  done
  local pod_id container_ids pid status i
  pod_id=$(awk '/^Pod:$/ { getline; print }' <<<"$out")
  [ -n "$pod_id" ] || fail "podman kube play named no pod: $out"
  container_ids=$(podman pod inspect --format '{{range .Containers}}{{.ID}} {{end}}' "$pod_id")
  local server
  server=$(awk '/^Container:$/ { getline; print }' <<<"$out")

  for i in $(seq 100); do
    status=$(curl -s -o "$scratch/body" -w '%{http_code}' "http://127.0.0.1:$port/") && [ "$status" = 418 ] && break
    sleep 0.1
  done
  [ "$status" = 418 ] || fail "seccomp $seccomp: the pod answered ${status:-nothing}, not 418: $(podman logs "$server" 2>&1)"
  cmp -s "$scratch/body" "$scratch/page" || fail "seccomp $seccomp: the body is not the ConfigMap's page"
  pid=$(podman inspect --format '{{.State.Pid}}' "$server")
  check_process "$pid"
  local transport=epoll
  uses_io_uring "$pid" && transport=io_uring
  echo "seccomp $seccomp: 418 with the ConfigMap's page, as user $expected_user, served with $transport"
  if [ "$seccomp" = io_uring ] && [ "$(cat /proc/sys/kernel/io_uring_disabled 2>/dev/null)" = 0 ]; then
    [ "$transport" = io_uring ] || fail "under the Localhost profile the server does not use io_uring"
  fi

  podman kube down "$played" >"$scratch/down.log" 2>&1 || fail "podman kube down: $(cat "$scratch/down.log")"
  played=""
  # Podman before 4.4 keeps the volumes it made for the pod, as a kubelet would not.
  if podman volume exists "$expected_volume"; then
    echo "podman kube down kept the volume $expected_volume; removing it"
    podman volume rm "$expected_volume" >/dev/null
  fi
  made_volume=""
  local id
  podman pod exists "$pod_id" && fail "the pod $pod_id is still there after podman kube down"
  for id in $container_ids; do
    podman container exists "$id" && fail "the container $id is still there after podman kube down"
  done
  podman volume exists "$expected_volume" && fail "the volume $expected_volume is still there"
  echo "seccomp $seccomp: no pod, container or volume left"
}

play default
play io_uring
echo "ok"
