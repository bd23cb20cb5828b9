// The server serves with io_uring where the kernel lets this process set up a ring, and with
// epoll, silently, where it does not (here: refused by a seccomp filter, as container runtimes
// do); the same replies either way.
#include "e2e/support/server_process.h"
#include "e2e/support/transport_check.h"

#include <gtest/gtest.h>
#include <string>

namespace zelbor::e2e {
namespace {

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
