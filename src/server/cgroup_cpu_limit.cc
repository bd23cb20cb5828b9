// Reads the few small files that say where the process's cgroups are mounted and what quota
// each level sets; the parsing is cgroup_text's.
#include "server/cgroup_cpu_limit.h"

#include "base/unique_fd.h"
#include "server/cgroup_text.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace zelbor::server {
namespace {

// Past this a file is not one of the kernel's texts we know (mountinfo with thousands of mounts
// stays well below it).
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// The whole of a small file, or nullopt when it cannot be read or is larger than the bound.
// O_NONBLOCK: a FIFO in a file's place reads as empty rather than blocking the start.
std::optional<std::string> read_small_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxFileBytes) {
      return std::nullopt;
    }
  }
}

// `absolute`, a path of the process's view of the file system, under `root`.
std::string under(std::string_view root, std::string_view absolute) {
  while (!root.empty() && root.back() == '/') {
    root.remove_suffix(1);
  }
  return std::string(root).append(absolute);
}

std::optional<std::uint64_t> tighter(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (!a) {
    return b;
  }
  return b && *b < *a ? b : a;
}

// The quota one cgroup directory sets.
std::optional<std::uint64_t> quota_of(std::string_view root, CgroupHierarchy hierarchy,
                                      const std::string& directory) {
  if (hierarchy == CgroupHierarchy::unified) {
    const std::optional<std::string> max = read_small_file(under(root, directory + "/cpu.max"));
    return max ? cpus_from_cpu_max(*max) : std::nullopt;
  }
  const std::optional<std::string> quota =
      read_small_file(under(root, directory + "/cpu.cfs_quota_us"));
  const std::optional<std::string> period =
      read_small_file(under(root, directory + "/cpu.cfs_period_us"));
  return quota && period ? cpus_from_cfs_quota(*quota, *period) : std::nullopt;
}

// The tightest quota from the cgroup `path` of `hierarchy` up through every ancestor shown.
std::optional<std::uint64_t> tightest_on_path(std::string_view root,
                                              const std::vector<CgroupMount>& mounts,
                                              CgroupHierarchy hierarchy,
                                              const std::optional<std::string>& path) {
  std::optional<std::uint64_t> limit;
  if (path) {
    for (const std::string& directory : cgroup_directories(mounts, hierarchy, *path)) {
      limit = tighter(limit, quota_of(root, hierarchy, directory));
    }
  }
  return limit;
}

} // namespace

std::optional<std::uint64_t> cgroup_cpu_limit(std::string_view root) {
  const std::optional<std::string> membership = read_small_file(under(root, "/proc/self/cgroup"));
  const std::optional<std::string> mountinfo = read_small_file(under(root, "/proc/self/mountinfo"));
  if (!membership || !mountinfo) {
    return std::nullopt;
  }
  const CgroupPaths paths = parse_cgroup_paths(*membership);
  const std::vector<CgroupMount> mounts = parse_cgroup_mounts(*mountinfo);
  return tighter(tightest_on_path(root, mounts, CgroupHierarchy::unified, paths.unified),
                 tightest_on_path(root, mounts, CgroupHierarchy::cpu_v1, paths.cpu_v1));
}

} // namespace zelbor::server
