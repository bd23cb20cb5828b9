// The CPU quota of the process's cgroups, read from a small fake tree that stands for "/": its
// proc/self/cgroup, proc/self/mountinfo and the quota files of the cgroups they point at. Each
// tree holds decoys where a reader that guessed a path, ignored a mount's root or went past
// the mount would find a tighter quota than the one that applies.
#include "server/cgroup_cpu_limit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelbor::server {
namespace {

using namespace std::string_literals;
using Files = std::vector<std::pair<std::string, std::string>>; // path under the root, content

// A fresh folder standing for "/", removed with what it holds.
class FakeRoot {
public:
  // Each name is an absolute path as the process would see it, such as /proc/self/cgroup, and
  // lands below the fresh folder; parent folders are made on the way, so a case lists files only.
  explicit FakeRoot(const Files& files) {
    // mkdtemp overwrites the six trailing X in place, so the pattern has to be a writable string,
    // and afterwards that same string holds the folder's real name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zelbor-cgroup-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    for (const auto& [name, content] : files) {
      // Joined as text, not with the path operator /: the names start with a slash, and that
      // operator drops its left side when the right one is absolute, which would lose the
      // temporary root.
      const std::filesystem::path file = path_ + name;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the content is on disk before
      // anything reads it. Inserting a std::string writes its full size, which keeps a NUL byte
      // inside the content.
      std::ofstream(file, std::ios::binary) << content;
    }
  }
  ~FakeRoot() {
    std::error_code ignored;
    // The overload taking an error_code reports failure through it instead of throwing a
    // filesystem error, which would end the program if it escaped a destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would name the same folder, and whichever was destroyed first would remove the tree
  // under the other.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  const std::string& path() const { return path_; }

private:
  // Holds no trailing slash, so appending a name that starts with one gives a well-formed path.
  std::string path_;
};

// mountinfo lines as the kernel writes them.
const std::string kUnified =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// Unlike kUnified, this line has no optional field such as shared:4 before the lone "-". The
// number of those fields varies, so the file system type has to be found from the separator, not
// by a fixed position.
const std::string kHybridUnified =
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// On v1 the type is plain "cgroup" and the controller shows among the last field's options, here
// "cpu"; that is what tells this mount from a cpuset one.
const std::string kCpuV1 = "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
// An ordinary mount whose root and mount point are both "/". It must not be taken for a cgroup
// mount, even though every cgroup path lies below it.
const std::string kRootFileSystem = "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// One fake system and the limit it should give. The two proc texts say where the process's cgroups
// are; the files hold both the quotas that count and the decoys.
struct TreeCase {
  const char* name;
  // When empty, the loop below writes neither this file nor mountinfo.
  std::string cgroup;    // proc/self/cgroup
  std::string mountinfo; // proc/self/mountinfo
  // Paths as seen through the mount point, which differ from the cgroup paths whenever the mount
  // shows only a subtree.
  Files files;           // the cgroup files
  // Quota divided by period, rounded up to whole CPUs; nullopt when no level sets a usable quota.
  std::optional<std::uint64_t> cpus;
};

// The expected count is the smallest over all visible levels, from the process's own cgroup up to
// the mount's root. In the v2 case /a/b/c the levels give 8, none and 3, so 3 applies. Rounding
// goes up: 50000 over 20000 is 2.5 and counts as 3, and 5000 over 100000 still counts as 1.
TEST(CgroupCpuLimit, TightestQuotaOnTheVisiblePath) {
  // A cgroup path becomes a file path by removing the mount's root from its front and adding the
  // rest to the mount point: /kubepods/pod1/ctr under root /kubepods/pod1 leaves /ctr, so
  // /sys/fs/cgroup/ctr and then /sys/fs/cgroup are read. The root must match whole components,
  // since /kubepods is no ancestor of /kubepods-x/ctr.
  const TreeCase cases[] = {
      {"v2, own cgroup",
       "0::/app\n",
       kRootFileSystem + kUnified,
       {{"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a fraction rounds up",
       "0::/app\n",
       kUnified,
       {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2, less than one CPU is one",
       "0::/app\n",
       kUnified,
       {{"/sys/fs/cgroup/app/cpu.max", "5000 100000\n"}},
       1},
      {"v2, max is no limit",
       "0::/app\n",
       kUnified,
       {{"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, a parent tighter than its child",
       "0::/a/b/c\n",
       kUnified,
       {{"/sys/fs/cgroup/a/b/c/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2, a child tighter than its parent",
       "0::/a/b\n",
       kUnified,
       {{"/sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "400000 100000\n"}},
       2},
      {"v2, no cpu.max of its own",
       "0::/a/b\n",
       kUnified,
       {{"/sys/fs/cgroup/a/cpu.max", "300000 50000\n"}},
       6},
      {"v2, own cgroup is the namespace's root",
       "0::/\n",
       kUnified,
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      // Without a cgroup namespace the path is the host's, and the mount shows only its subtree.
      {"v2, a mount of a subtree",
       "0::/kubepods/pod1/ctr\n",
       "40 30 0:26 /kubepods/pod1 /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/ctr/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "100000 100000\n"}},
       3},
      {"v2, a cgroup beside the mount's root",
       "0::/kubepods-x/ctr\n",
       "40 30 0:26 /kubepods /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup-x/ctr/cpu.max", "100000 100000\n"}},
       std::nullopt},
      // A process outside its cgroup namespace's root sees a path that climbs out of it.
      {"v2, a path above the namespace's root",
       "0::/../sibling\n",
       kUnified,
       {{"/sys/fs/cgroup/cpu.max", "max 100000\n"}, {"/sys/fs/sibling/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"v2, of two mounts the one that shows more ancestors",
       "0::/a/b\n",
       "41 30 0:26 /a/b /srv/cgroup rw - cgroup2 cgroup2 rw\n" + kUnified,
       {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
       1},
      {"v2, an escaped mount point",
       "0::/app\n",
       "30 25 0:26 / /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
       {{"/run/my cgroups/app/cpu.max", "200000 100000\n"}},
       2},
      {"v1 cpu",
       "4:memory:/a\n1:cpu:/a\n",
       kCpuV1,
       {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 cpu,cpuacct in a container",
       "4:cpu,cpuacct:/docker/abc\n",
       "33 29 0:29 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid master:12 - cgroup cgroup "
       "rw,cpu,cpuacct\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, a parent tighter than its child",
       "1:cpu:/p/c\n",
       kCpuV1,
       {{"/sys/fs/cgroup/cpu/p/c/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/p/c/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/p/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/p/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, another period",
       "1:cpu:/a\n",
       kCpuV1,
       {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "20000\n"}},
       3},
      {"v1, -1 is no limit",
       "1:cpu:/a\n",
       kCpuV1,
       {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, no period",
       "1:cpu:/a\n",
       kCpuV1,
       {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"}},
       std::nullopt},
      {"v1, cpuset is not cpu",
       "3:cpuset:/a\n1:cpu:/a\n",
       "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n" + kCpuV1,
       {{"/sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/a/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       4},
      {"hybrid, the tighter of both hierarchies",
       "1:cpu:/a\n0::/a\n",
       kCpuV1 + kHybridUnified,
       {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "500000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/a/cpu.max", "300000 100000\n"}},
       3},
      {"hybrid, the cpu controller on v1",
       "1:cpu:/\n0::/a\n",
       kCpuV1 + kHybridUnified,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"no proc/self/cgroup", "", "", {}, std::nullopt},
      {"no cgroup mount",
       "0::/app\n",
       kRootFileSystem,
       {{"/sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"a mount point that is not there",
       "0::/app\n",
       "30 25 0:26 / /gone rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"garbage around the lines that count",
       "garbage\n7\n9:cpu\n0::/app\n\n",
       "garbage\n1 2 3\n30 25 0:26 / /x rw - cgroup2\n- - - - - - - cgroup2 a b\n" + kUnified,
       {{"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       2},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the cases are const and the proc files are added to the list.
    Files files = c.files;
    if (!c.cgroup.empty()) {
      files.emplace_back("/proc/self/cgroup", c.cgroup);
      files.emplace_back("/proc/self/mountinfo", c.mountinfo);
    }
    // Built anew for each case, so no quota file from an earlier one can tighten the result.
    const FakeRoot root(files);
    ASSERT_FALSE(root.path().empty());
    EXPECT_EQ(cgroup_cpu_limit(root.path()), c.cpus);
    // A root with a trailing slash must give the same answer, though the joined paths then may
    // hold a double slash.
    EXPECT_EQ(cgroup_cpu_limit(root.path() + "/"), c.cpus);
  }
}

// An odd quota file leaves its own level without a limit, and the levels above it still count:
// the child holds the odd text, its parent a quota of three CPUs.
TEST(CgroupCpuLimit, AnOddFileIsNoLimitForItsLevel) {
  // The s suffix keeps the length of each literal; without it the last text would end at its NUL
  // byte. Several texts would give one CPU if read loosely, such as "+100000 100000" or "100000
  // 100000" with two spaces, and the twenty-digit numbers exceed 64 bits.
  const std::string cpu_max_texts[] = {
      ""s,
      "\n"s,
      "max"s,
      "max 100000\n"s,
      "0 100000\n"s,
      "100000 0\n"s,
      "100000\n"s,
      "100000 100000 0\n"s,
      "-100000 100000\n"s,
      "+100000 100000\n"s,
      " 100000 100000\n"s,
      "100000  100000\n"s,
      "100000 100000\n\n"s,
      "99999999999999999999 100000\n"s,
      "100000 99999999999999999999\n"s,
      "0x10 100000\n"s,
      "1e5 100000\n"s,
      "garbage\n"s,
      "1\0 1\n"s,
  };
  for (const std::string& text : cpu_max_texts) {
    SCOPED_TRACE("cpu.max \"" + text + "\"");
    // The odd text sits on the child /a/b and the valid quota on /a, which is read only if the
    // climb goes on past the odd file.
    const FakeRoot root({{"/proc/self/cgroup", "0::/a/b\n"},
                         {"/proc/self/mountinfo", kUnified},
                         {"/sys/fs/cgroup/a/b/cpu.max", text},
                         {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}});
    // Three can come only from the parent, 300000 over 100000. A child wrongly read as one CPU
    // would win as the tighter level, and giving up at the child would yield no limit.
    EXPECT_EQ(cgroup_cpu_limit(root.path()), 3u);
  }
  // Quota text first, then period text. Either one being odd is enough to void the level,
  // including a period of zero, which cannot be divided by.
  const std::pair<std::string, std::string> cfs_texts[] = {
      {"-1\n", "100000\n"},      {"0\n", "100000\n"},        {"100000\n", "0\n"},
      {"-2\n", "100000\n"},      {"", "100000\n"},           {"100000\n", ""},
      {"garbage\n", "100000\n"}, {"100000 1\n", "100000\n"}, {"99999999999999999999\n", "1\n"},
  };
  for (const auto& [quota, period] : cfs_texts) {
    SCOPED_TRACE("cpu.cfs_quota_us \"" + quota + "\", cpu.cfs_period_us \"" + period + "\"");
    // Both files exist for each pair, so this checks their content; the table above covers a
    // period file that is absent. The v1 mount point already ends in /cpu, and /a/b follows it.
    const FakeRoot root({{"/proc/self/cgroup", "1:cpu:/a/b\n"},
                         {"/proc/self/mountinfo", kCpuV1},
                         {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", quota},
                         {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", period},
                         {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000\n"},
                         {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}});
    EXPECT_EQ(cgroup_cpu_limit(root.path()), 3u);
  }
}

// A quota so large that it allows more CPUs than any machine has is a quota all the same; the
// count stays exact rather than wrapping around.
TEST(CgroupCpuLimit, HugeQuotasDoNotOverflow) {
  // The quota is the largest unsigned 64-bit value, so it still parses, unlike the longer numbers
  // above.
  const FakeRoot root({{"/proc/self/cgroup", "0::/a\n"},
                       {"/proc/self/mountinfo", kUnified},
                       {"/sys/fs/cgroup/a/cpu.max", "18446744073709551615 1000\n"}});
  // 18446744073709551615 / 1000 is 18446744073709551.615, rounded up. Rounding by adding period -
  // 1 before dividing would wrap in 64 bits: the sum becomes 998 and the result 0.
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 18446744073709552u);
}

} // namespace
} // namespace zelbor::server
