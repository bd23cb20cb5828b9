/*
 * Finds out about io_uring and epoll from the kernel rather than from the server: one function
 * tries to create a ring in the calling process, the other reads the descriptor links of a given
 * process in /proc.
 */
#include "e2e/support/transport_check.h"

#include <filesystem>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelbor::e2e {

bool io_uring_allowed() {
  io_uring_params params{};
  const long fd = ::syscall(__NR_io_uring_setup, 4, &params);
  if (fd < 0) {
    return false;
  }
  ::close(static_cast<int>(fd));
  return true;
}

bool holds_descriptor_of_kind(pid_t pid, const std::string& kind) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  // A directory that cannot be opened gives an empty loop, and so false.
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string() == "anon_inode:" + kind) {
      return true;
    }
  }
  return false;
}

} // namespace zelbor::e2e
