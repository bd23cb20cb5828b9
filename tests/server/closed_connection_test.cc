// A connection whose client has gone gives back the replies it could not send as it closes, not
// when its loop destroys it at the end of the turn (or, under io_uring, once its operations in
// flight have ended): when thousands of clients close at once, each would otherwise keep a
// large reply's body of its own until then. Under each transport a client asks for a 1 MiB
// reply and closes without reading it; once the connection says it has finished, the body is
// back in the loop's page pool, and the loop holds no share of it.
#include "base/unique_fd.h"
#include "http/loop_resources.h"
#include "http/reply_writer.h"
#include "http/serve_settings.h"
#include "router/router.h"
#include "server/epoll_connection.h"
#ifdef ZELBOR_HAVE_LIBURING
#include "server/uring_connection.h"
#include "server/uring_port.h"

#include <liburing.h>
#endif

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace zelbor::server {
namespace {

using http::LoopResources;
using http::ServeSettings;

constexpr std::size_t kBodyBytes = 1 << 20;
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";

// A body in a buffer of the loop's page pool, as the page handler's is.
void large_reply(http::ReplyWriter& reply, const http::Request&, http::FileContents*) {
  Buffer body = reply.acquire_buffer();
  ASSERT_TRUE(body.reserve(kBodyBytes));
  std::memset(body.data(), 'x', kBodyBytes);
  body.commit(kBodyBytes);
  reply.set_status(418);
  reply.write(std::move(body));
}

class ClosedConnection : public ::testing::Test {
protected:
  ClosedConnection() {
    router_.handle("/", large_reply);
    settings_.handler = &router_;
    resources_.date.refresh(std::time(nullptr));
  }
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    server_end_ = ends[0];
    client_.reset(ends[1]);
    ASSERT_EQ(::write(client_.get(), kRequest.data(), kRequest.size()),
              static_cast<ssize_t>(kRequest.size()));
  }

  // What the loop holds of the reply once its connection has finished with it.
  void expect_reply_given_back() {
    EXPECT_EQ(resources_.page_pool.free_count(), 1u) << "the body is still queued";
    EXPECT_EQ(resources_.process.shared_bodies.live_count(), 0u) << "a share is still held";
    EXPECT_EQ(resources_.spare_states.size(), 1u) << "the connection kept its state";
  }

  router::Router router_;
  ServeSettings settings_;
  LoopResources resources_{settings_};
  int server_end_ = -1; // the connection's from its construction on
  UniqueFd client_;
};

TEST_F(ClosedConnection, EpollGivesBackAReplyItCouldNotSend) {
  EpollConnection connection(resources_, UniqueFd(server_end_));
  client_.reset(); // before the request has been read: the reply has nowhere to go
  EXPECT_EQ(connection.start(), ConnectionOutcome::finished);
  expect_reply_given_back();
}

#ifdef ZELBOR_HAVE_LIBURING

class UringClosedConnection : public ClosedConnection {
protected:
  void SetUp() override {
    ClosedConnection::SetUp();
    if (io_uring_queue_init(8, &ring_, 0) < 0) {
      ::close(server_end_);
      GTEST_SKIP() << "io_uring is refused here";
    }
    ring_ready_ = true;
    if (!port_.set_up(ring_)) {
      ::close(server_end_);
      GTEST_SKIP() << "this kernel provides no receive buffers to a ring";
    }
  }
  void TearDown() override {
    if (ring_ready_) {
      io_uring_queue_exit(&ring_);
    }
  }

  // Submits what the connection prepared and waits for one completion, handed back as its
  // user_data and result; false when there is none.
  bool next_completion(std::uint64_t& data, int& result) {
    if (io_uring_submit_and_wait(&ring_, 1) < 0) {
      return false;
    }
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&ring_, &cqe) != 0) {
      return false;
    }
    data = io_uring_cqe_get_data64(cqe);
    result = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    return true;
  }

  // Runs the close the connection prepared, so that no descriptor outlives the test.
  void run_close(const UringConnection& connection) {
    std::uint64_t data = 0;
    int result = 0;
    ASSERT_TRUE(next_completion(data, result));
    EXPECT_EQ(uring_op_of(data), UringOp::ignored);
    EXPECT_EQ(result, 0) << "the socket's close failed";
    EXPECT_TRUE(connection.reclaimable());
  }

  io_uring ring_{};
  bool ring_ready_ = false;
  UringPort port_;
};

TEST_F(UringClosedConnection, GivesBackAReplyItCouldNotSend) {
  UringConnection connection(port_, resources_, server_end_);
  client_.reset();
  EXPECT_EQ(connection.start(), ConnectionOutcome::finished);
  expect_reply_given_back();
  run_close(connection);
}

// The client stops reading: the body waits as a share of the loop's copy, with the rest of
// the reply in a send through the ring, which fails once the client has gone.
TEST_F(UringClosedConnection, GivesBackAReplyWhoseSendFailed) {
  UringConnection connection(port_, resources_, server_end_);
  ASSERT_EQ(connection.start(), ConnectionOutcome::wait);
  ASSERT_EQ(resources_.process.shared_bodies.live_count(), 1u);
  client_.reset();
  std::uint64_t data = 0;
  int result = 0;
  ASSERT_TRUE(next_completion(data, result));
  ASSERT_EQ(uring_op_of(data), UringOp::send);
  ASSERT_LT(result, 0);
  EXPECT_EQ(connection.on_send(result), ConnectionOutcome::finished);
  expect_reply_given_back();
  run_close(connection);
}

#endif

} // namespace
} // namespace zelbor::server
