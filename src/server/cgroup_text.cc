// The formats are the kernel's: proc(5) for /proc/self/cgroup and /proc/self/mountinfo, the
// cgroup v2 documentation for cpu.max, and the CFS bandwidth control documentation for the v1
// files. Each text ends in a newline, which is dropped before the fields are read.
#include "server/cgroup_text.h"

#include <charconv>
#include <cstddef>

namespace zelbor::server {
namespace {

// Calls `visit` with each line of `text`, without its newline.
template <class Visit> void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

// The fields of `line` between single `separator`s, empty ones included.
std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t end = line.find(separator);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) {
      return fields;
    }
    line.remove_prefix(end + 1);
  }
}

bool has_item(std::string_view list, std::string_view item) {
  for (std::string_view entry : split(list, ',')) {
    if (entry == item) {
      return true;
    }
  }
  return false;
}

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits.
std::string unescape_mount_path(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' &&
        is_octal_digit(field[i + 1]) && is_octal_digit(field[i + 2]) &&
        is_octal_digit(field[i + 3])) {
      path.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      path.push_back(field[i]);
    }
  }
  return path;
}

std::string_view without_newline(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  return text;
}

// A decimal number of digits alone (no sign, no spaces) that fits in 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The quota in whole CPUs, rounded up; nullopt for a zero quota or period, which the kernel
// never reports and which would mean no time at all.
std::optional<std::uint64_t> whole_cpus(std::optional<std::uint64_t> quota,
                                        std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) {
    return std::nullopt;
  }
  return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

// Whether every component of the absolute `path` names a cgroup below the one before it.
bool is_plain_cgroup_path(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  if (path == "/") {
    return true;
  }
  path.remove_prefix(1);
  for (std::string_view component : split(path, '/')) {
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
  }
  return true;
}

// `path` below the cgroup `root`, as a path to append to the mount point ("" for the root
// itself, "/a/b" otherwise); nullopt when `path` is not `root` or below it.
std::optional<std::string_view> below_root(std::string_view path, std::string_view root) {
  if (root == "/") {
    return path == "/" ? std::string_view{} : path;
  }
  if (path.substr(0, root.size()) != root) {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest.front() != '/') {
    return std::nullopt; // "/ab" is not below "/a"
  }
  return rest;
}

} // namespace

CgroupPaths parse_cgroup_paths(std::string_view proc_self_cgroup) {
  CgroupPaths paths;
  for_each_line(proc_self_cgroup, [&](std::string_view line) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      return;
    }
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      if (!paths.unified) {
        paths.unified.emplace(path);
      }
    } else if (has_item(controllers, "cpu") && !paths.cpu_v1) {
      paths.cpu_v1.emplace(path);
    }
  });
  return paths;
}

std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for_each_line(mountinfo, [&](std::string_view line) {
    // ID, parent ID, major:minor, root, mount point, mount options, optional fields ending with
    // "-", then the file system type, the source and the super block's options.
    const std::vector<std::string_view> fields = split(line, ' ');
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
      ++separator;
    }
    if (separator + 3 >= fields.size()) {
      return;
    }
    const std::string_view type = fields[separator + 1];
    const std::string_view super_options = fields[separator + 3];
    CgroupHierarchy hierarchy;
    if (type == "cgroup2") {
      hierarchy = CgroupHierarchy::unified;
    } else if (type == "cgroup" && has_item(super_options, "cpu")) {
      hierarchy = CgroupHierarchy::cpu_v1;
    } else {
      return;
    }
    mounts.push_back({hierarchy, unescape_mount_path(fields[3]), unescape_mount_path(fields[4])});
  });
  return mounts;
}

std::vector<std::string> cgroup_directories(const std::vector<CgroupMount>& mounts,
                                            CgroupHierarchy hierarchy, std::string_view path) {
  std::vector<std::string> directories;
  if (!is_plain_cgroup_path(path)) {
    return directories;
  }
  const CgroupMount* chosen = nullptr;
  std::string_view relative;
  for (const CgroupMount& mount : mounts) {
    if (mount.hierarchy != hierarchy || !is_plain_cgroup_path(mount.root)) {
      continue;
    }
    const std::optional<std::string_view> rest = below_root(path, mount.root);
    if (rest && (chosen == nullptr || mount.root.size() < chosen->root.size())) {
      chosen = &mount;
      relative = *rest;
    }
  }
  if (chosen == nullptr) {
    return directories;
  }
  std::string_view point = chosen->mount_point;
  if (!point.empty() && point.back() == '/') {
    point.remove_suffix(1);
  }
  while (true) {
    directories.push_back(std::string(point).append(relative));
    if (relative.empty()) {
      return directories;
    }
    relative = relative.substr(0, relative.rfind('/'));
  }
}

std::optional<std::uint64_t> cpus_from_cpu_max(std::string_view text) {
  const std::vector<std::string_view> fields = split(without_newline(text), ' ');
  if (fields.size() != 2 || fields[0] == "max") {
    return std::nullopt;
  }
  return whole_cpus(parse_count(fields[0]), parse_count(fields[1]));
}

std::optional<std::uint64_t> cpus_from_cfs_quota(std::string_view quota_us,
                                                 std::string_view period_us) {
  return whole_cpus(parse_count(without_newline(quota_us)),
                    parse_count(without_newline(period_us)));
}

} // namespace zelbor::server
