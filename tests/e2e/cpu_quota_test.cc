// The server in a cgroup of its own with no CPU quota, whose parent holds a quota of two CPUs,
// runs at most two event loops however many CPUs its affinity mask holds: the parent's quota
// throttles every loop below it. Made as root under the machine's cgroup mount (v1 cpu
// controller, or v2 where its root hands the cpu controller down), and removed afterwards
// however the test ends.
#include "e2e/support/sanitizers.h"
#include "e2e/support/server_process.h"
#include "server/cgroup_cpu_limit.h"
#include "server/cgroup_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/kcmp.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace zelbor::e2e {
namespace {

using server::CgroupHierarchy;

bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The first mount point of `hierarchy` in this process's mount table, or "".
std::string mount_point_of(CgroupHierarchy hierarchy) {
  for (const server::CgroupMount& mount :
       server::parse_cgroup_mounts(read_file("/proc/self/mountinfo"))) {
    if (mount.hierarchy == hierarchy) {
      return mount.mount_point;
    }
  }
  return "";
}

// A cgroup that holds a quota of two CPUs, directly under the mount point, with a child that
// holds none, for the server. Removed, child first, when it goes; the server in it must have
// been reaped by then.
class QuotaCgroups {
public:
  QuotaCgroups(CgroupHierarchy hierarchy, const std::string& mount_point)
      : parent_(mount_point + "/zelbor-quota-test-" + std::to_string(::getpid())),
        child_(parent_ + "/server") {
    if (::mkdir(parent_.c_str(), 0755) != 0) {
      failure_ = "mkdir " + parent_ + ": " + std::strerror(errno);
      return;
    }
    made_parent_ = true;
    const bool quota_set = hierarchy == CgroupHierarchy::unified
                               ? write_text(parent_ + "/cpu.max", "200000 100000")
                               : write_text(parent_ + "/cpu.cfs_period_us", "100000") &&
                                     write_text(parent_ + "/cpu.cfs_quota_us", "200000");
    if (!quota_set) {
      failure_ = "cannot set the quota of " + parent_ + ": " + std::strerror(errno);
      return;
    }
    if (::mkdir(child_.c_str(), 0755) != 0) {
      failure_ = "mkdir " + child_ + ": " + std::strerror(errno);
      return;
    }
    made_child_ = true;
  }
  ~QuotaCgroups() {
    if (made_child_) {
      EXPECT_EQ(::rmdir(child_.c_str()), 0) << child_ << ": " << std::strerror(errno);
    }
    if (made_parent_) {
      EXPECT_EQ(::rmdir(parent_.c_str()), 0) << parent_ << ": " << std::strerror(errno);
    }
  }
  QuotaCgroups(const QuotaCgroups&) = delete;
  QuotaCgroups& operator=(const QuotaCgroups&) = delete;

  const std::string& failure() const { return failure_; } // empty once both are made
  std::string child_procs() const { return child_ + "/cgroup.procs"; }

private:
  std::string parent_;
  std::string child_;
  std::string failure_;
  bool made_parent_ = false;
  bool made_child_ = false;
};

// The open files of process `pid` that its descriptors of `kind` refer to (e.g.
// "anon_inode:[io_uring]"), each counted once however many descriptors share it: an epoll loop
// keeps a duplicate of its instance in reserve. nullopt when the kernel cannot compare them.
std::optional<std::size_t> files_of_kind(pid_t pid, const std::string& kind) {
  std::vector<int> files; // a descriptor of each
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error).string() != kind || error) {
      continue;
    }
    const int fd = std::stoi(entry.path().filename().string());
    bool seen = false;
    for (const int other : files) {
      const long order = ::syscall(SYS_kcmp, pid, pid, KCMP_FILE, fd, other);
      if (order < 0) {
        return std::nullopt;
      }
      seen = seen || order == 0;
    }
    if (!seen) {
      files.push_back(fd);
    }
  }
  return files.size();
}

// The event loops of `pid`, counted by what each sets up before any of them starts: a ring per
// io_uring loop, or else an epoll instance per epoll loop.
std::optional<std::size_t> event_loops(pid_t pid) {
  const std::optional<std::size_t> rings = files_of_kind(pid, "anon_inode:[io_uring]");
  return rings && *rings == 0 ? files_of_kind(pid, "anon_inode:[eventpoll]") : rings;
}

// The threads of `pid` other than the kernel's io_uring workers ("iou-wrk-...", "iou-sqp-...").
std::size_t threads(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (read_file(entry.path().string() + "/comm").rfind("iou-", 0) != 0) {
      ++count;
    }
  }
  return count;
}

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set))
                                                       : 1;
}

void expect_loops_capped_by_parent(CgroupHierarchy hierarchy, const std::string& mount_point) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making cgroups needs root";
  }
  if (mount_point.empty()) {
    GTEST_SKIP() << "no cgroup mount with the cpu controller";
  }
  if (const std::optional<std::uint64_t> own = server::cgroup_cpu_limit("/"); own && *own < 2) {
    GTEST_SKIP() << "this process already has a quota of " << *own << " CPU";
  }
  const QuotaCgroups cgroups(hierarchy, mount_point);
  if (!cgroups.failure().empty()) {
    GTEST_SKIP() << cgroups.failure();
  }
  TempDir dir;
  dir.write_file("zelbor.html", "<p>zelbor</p>");
  ServerLaunch launch;
  launch.cgroup_procs = cgroups.child_procs();
  auto server = ServerProcess::start(dir.path(), launch);
  ASSERT_GT(server->pid(), 0) << "the server did not start in " << cgroups.child_procs();
  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  // The listener takes connections before the loops exist; a reply means that all are set up.
  ASSERT_NE(client->read_reply().find(" 418 "), std::string::npos);
  const std::size_t expected = std::min<std::size_t>(affinity_cpus(), 2);
  // The main thread, the loops' threads, and ThreadSanitizer's own.
  EXPECT_LE(threads(server->pid()), expected + 1 + (kThreadSanitizer ? 1 : 0));
  if (const std::optional<std::size_t> loops = event_loops(server->pid())) {
    EXPECT_EQ(*loops, expected);
  } else {
    GTEST_SKIP() << "the kernel cannot compare descriptors (kcmp), so the loops are not counted";
  }
  server->kill_now(); // reaped, so that its cgroup is empty and can go
}

TEST(CpuQuota, AParentsQuotaInCgroupV1CapsTheLoops) {
  expect_loops_capped_by_parent(CgroupHierarchy::cpu_v1, mount_point_of(CgroupHierarchy::cpu_v1));
}

TEST(CpuQuota, AParentsQuotaInCgroupV2CapsTheLoops) {
  const std::string mount_point = mount_point_of(CgroupHierarchy::unified);
  // A child of the v2 root has cpu.max only when the root hands the cpu controller down.
  std::istringstream handed_down(read_file(mount_point + "/cgroup.subtree_control"));
  const bool cpu_handed_down = std::find(std::istream_iterator<std::string>(handed_down),
                                         std::istream_iterator<std::string>(),
                                         "cpu") != std::istream_iterator<std::string>();
  if (!mount_point.empty() && !cpu_handed_down) {
    GTEST_SKIP() << "the cgroup v2 root at " << mount_point
                 << " does not hand down the cpu controller";
  }
  expect_loops_capped_by_parent(CgroupHierarchy::unified, mount_point);
}

} // namespace
} // namespace zelbor::e2e
