// The texts through which Linux tells a process its cgroups and their CPU quotas, parsed with no
// file access: /proc/self/cgroup, /proc/self/mountinfo, and the quota files of both cgroup
// versions (cpu.max in v2; cpu.cfs_quota_us and cpu.cfs_period_us of the v1 cpu controller).
// Anything unexpected reads as "no limit", never as an error: a quota the server cannot make
// out must not keep it from starting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::server {

// The two hierarchies that can hold a CPU quota.
enum class CgroupHierarchy { unified, cpu_v1 };

// The process's cgroup in each of them, as /proc/self/cgroup names it: the "0::" line (v2), and
// the v1 line whose controllers include "cpu" (alone or as in "cpu,cpuacct"). The path is
// relative to the root of the process's cgroup namespace.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> cpu_v1;
};
CgroupPaths parse_cgroup_paths(std::string_view proc_self_cgroup);

// A mount of one of those hierarchies: the cgroup `root` (relative to the namespace's root, as
// the fourth field of mountinfo gives it) appears at `mount_point`.
struct CgroupMount {
  CgroupHierarchy hierarchy;
  std::string root;
  std::string mount_point;
};
// The cgroup2 mounts and the v1 mounts that carry the cpu controller, in the file's order.
std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo);

// The directories of the cgroup `path` of `hierarchy` and of each of its ancestors that a mount
// shows, own cgroup first, up to the cgroup at the mount point. Of the mounts that show `path`,
// the one whose root is highest, which shows the most ancestors. Empty when no mount shows it,
// and for a path with an empty, "." or ".." component (a cgroup outside the namespace's root).
std::vector<std::string> cgroup_directories(const std::vector<CgroupMount>& mounts,
                                            CgroupHierarchy hierarchy, std::string_view path);

// The whole CPUs (rounded up) that a cgroup v2 cpu.max ("$MAX $PERIOD") allows; nullopt for
// "max", and for a text that is not two positive decimal numbers that fit in 64 bits.
std::optional<std::uint64_t> cpus_from_cpu_max(std::string_view text);

// The same for cgroup v1: cpu.cfs_quota_us over cpu.cfs_period_us; nullopt for a quota of -1
// and for anything but positive decimal numbers that fit in 64 bits.
std::optional<std::uint64_t> cpus_from_cfs_quota(std::string_view quota_us,
                                                 std::string_view period_us);

} // namespace zelbor::server
