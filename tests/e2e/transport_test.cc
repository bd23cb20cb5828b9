// The server serves with io_uring where the kernel lets this process set up a ring, and with
// epoll, silently, where it does not (here: refused by a seccomp filter, as container runtimes
// do); the same replies either way.
#include "e2e/support/server_process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelbor::e2e {
namespace {

// Whether this process may set up an io_uring instance at all.
bool io_uring_allowed() {
  io_uring_params params{};
  const long fd = ::syscall(__NR_io_uring_setup, 4, &params);
  if (fd < 0) {
    return false;
  }
  ::close(static_cast<int>(fd));
  return true;
}

// The kinds of anonymous descriptors the process holds, e.g. "[io_uring]" and "[eventpoll]".
bool holds_descriptor_of_kind(pid_t pid, const std::string& kind) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string() == "anon_inode:" + kind) {
      return true;
    }
  }
  return false;
}

TEST(Transport, IoUringWhereAllowedEpollOtherwiseAndTheSameReply) {
  TempDir dir;
  dir.write_file("zelbor.html", "<p>zelbor</p>");
  std::string replies[2];
  for (const bool denied : {false, true}) {
    SCOPED_TRACE(denied ? "io_uring refused" : "io_uring allowed");
    ServerLaunch launch;
    launch.deny_io_uring = denied;
    auto server = ServerProcess::start(dir.path(), launch);
    ASSERT_GT(server->pid(), 0);
    auto client = Client::connect(server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    replies[denied ? 1 : 0] = mask_date(client->read_reply());
    // The listener takes connections before the loops exist; a reply means they do.
    const bool uring = !denied && !epoll_transport_requested() && io_uring_allowed();
    EXPECT_EQ(holds_descriptor_of_kind(server->pid(), "[io_uring]"), uring);
    // Both transports watch the listener through epoll: an io_uring loop polls its epoll
    // instance through the ring.
    EXPECT_TRUE(holds_descriptor_of_kind(server->pid(), "[eventpoll]"));
    EXPECT_EQ(server->standard_error(), "") << "the choice is not logged";
  }
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_NE(replies[0].find("HTTP/1.1 418 I'm a teapot\r\n"), std::string::npos);
}

} // namespace
} // namespace zelbor::e2e
