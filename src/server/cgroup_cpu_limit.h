// The CPU time that the process's cgroups allow it, in whole CPUs: a CPU quota does not show in
// the affinity mask, so a container limited to two CPUs' worth of time on a larger machine would
// otherwise run a loop per CPU of the machine, spend the quota early in each period and then
// wait, throttled, for the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelbor::server {

// The tightest CPU quota on the process's cgroup path, rounded up to whole CPUs: cpu.max (cgroup
// v2) and cpu.cfs_quota_us over cpu.cfs_period_us (the v1 cpu controller) of its own cgroup and
// of every ancestor that a mount shows, found through /proc/self/cgroup and
// /proc/self/mountinfo. nullopt when no level sets a quota. A file that is missing, unreadable
// or odd leaves its level without a limit. Every path is read under `root`, the folder that
// stands for "/" ("/" itself in production).
std::optional<std::uint64_t> cgroup_cpu_limit(std::string_view root);

} // namespace zelbor::server
