// Flushing an output queue whose socket is full: bodies are shared only when the flush would
// block, are sent byte for byte from the copy, and are released when sent, dropped, or when the
// peer has gone.
#include "base/test_bodies.h"
#include "http/output_queue.h"
#include "server/socket_output.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zelbor::server {
namespace {

using http::OutputQueue;

using testing::body_from;
using testing::pattern;

// A socket pair whose sending end fills after a couple of hundred KiB.
class FullSocket : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends_), 0);
  }
  void TearDown() override {
    for (int& fd : ends_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  // Reads what has arrived at the far end.
  std::string drain() {
    std::string got;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = ::read(ends_[1], chunk, sizeof chunk)) > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Flushes and drains until everything has arrived; what the far end received.
  std::string deliver(OutputQueue& queue) {
    std::string got;
    for (int round = 0; round < 10'000; ++round) {
      const FlushResult result = flush_to_socket(queue, ends_[0]);
      got += drain();
      if (result != FlushResult::would_block) {
        EXPECT_EQ(result, FlushResult::done);
        break;
      }
    }
    return got;
  }

  int ends_[2] = {-1, -1};
  BufferPool arena_pool_{4096, 256 * 1024, 8};
  BufferPool page_pool_{16 * 1024, 8 << 20, 8};
  SharedBodies bodies_{4};
};

TEST_F(FullSocket, WaitingBodiesShareOneCopyAndArriveWhole) {
  const std::string page = pattern(1 << 20, 'a');
  OutputQueue queue(arena_pool_, bodies_);
  queue.append("HTTP/1.1 418 first\r\n\r\n");
  queue.append(body_from(page_pool_, page));
  queue.append("\r\nsecond\r\n");
  queue.append(body_from(page_pool_, page));
  ASSERT_EQ(flush_to_socket(queue, ends_[0]), FlushResult::would_block);
  EXPECT_EQ(bodies_.live_count(), 1u) << "both waiting bodies share one copy";
  EXPECT_EQ(page_pool_.free_count(), 1u) << "the second body's buffer went back";
  EXPECT_EQ(deliver(queue), "HTTP/1.1 418 first\r\n\r\n" + page + "\r\nsecond\r\n" + page);
  EXPECT_EQ(bodies_.live_count(), 0u) << "sent in full: the copy is freed";
  EXPECT_EQ(page_pool_.free_count(), 2u);
}

TEST_F(FullSocket, AQueueThatSendsAtOnceSharesNothing) {
  const std::string body = pattern(50'000, 'a');
  OutputQueue queue(arena_pool_, bodies_);
  queue.append(body_from(page_pool_, body));
  ASSERT_EQ(flush_to_socket(queue, ends_[0]), FlushResult::done);
  EXPECT_EQ(bodies_.live_count(), 0u);
  EXPECT_EQ(drain(), body);
}

TEST_F(FullSocket, DroppedOrFailedRepliesReleaseTheirShare) {
  const std::string page = pattern(1 << 20, 'a');
  OutputQueue dropped(arena_pool_, bodies_);
  OutputQueue failed(arena_pool_, bodies_);
  for (OutputQueue* queue : {&dropped, &failed}) {
    queue->append(body_from(page_pool_, page));
    ASSERT_EQ(flush_to_socket(*queue, ends_[0]), FlushResult::would_block);
  }
  EXPECT_EQ(bodies_.live_count(), 1u);
  dropped.clear(); // as when the connection closes mid-reply
  EXPECT_EQ(bodies_.live_count(), 1u);
  // The peer resets: the next flush fails, and the connection then clears its queue.
  ::close(ends_[1]);
  ends_[1] = -1;
  EXPECT_EQ(flush_to_socket(failed, ends_[0]), FlushResult::failed);
  failed.clear();
  EXPECT_EQ(bodies_.live_count(), 0u);
}

} // namespace
} // namespace zelbor::server
