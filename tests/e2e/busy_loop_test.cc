// A server on one CPU, so with one event loop, kept busy by hundreds of connections that each
// send the next pipeline of requests as soon as the last reply of the one before arrives: the
// loop always has more to do than it can finish in one go. It must still come round to the
// work it keeps for the end of a pass over what is ready: taking new connections, and serving
// the rest of a pipeline longer than one wake-up serves. Nor may one connection whose client
// reads its large replies as fast as they come keep the loop to itself.
#include "e2e/support/fault_helpers.h"
#include "e2e/support/server_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace zelbor::e2e {
namespace {

constexpr std::size_t kFloodThreads = 3;
constexpr std::size_t kConnectionsPerThread = 200;
// Requests per pipeline of a busy connection, fewer than one wake-up serves, so none of them
// waits for the end of a pass. They ask for a redirect, which needs no page read: many
// completions for little work, under sanitizers too.
constexpr std::size_t kPipeline = 4;
constexpr std::string_view kFloodTarget = "/a//b";
constexpr auto kFloodLimit = 60s; // a flood that is never stopped ends by itself

// Connections that keep the server busy until the flood is destroyed. Every redirect has the
// same length, so counting bytes counts replies.
class Flood {
public:
  Flood(int port, std::size_t reply_bytes) {
    for (std::size_t t = 0; t < kFloodThreads; ++t) {
      threads_.emplace_back([this, port, reply_bytes] { run(port, reply_bytes); });
    }
  }
  ~Flood() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  std::uint64_t replies() const { return replies_.load(); }
  bool failed() const { return failed_.load(); }

  // Waits until the flood has had `count` replies; false if it failed or took over 20 s.
  bool wait_for_replies(std::uint64_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (replies() < count && !failed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return replies() >= count;
  }

private:
  struct Busy {
    Client client;
    std::size_t received = 0; // bytes of the current pipeline's replies
  };

  void run(int port, std::size_t reply_bytes) {
    std::string pipeline;
    for (std::size_t i = 0; i < kPipeline; ++i) {
      pipeline += request("GET", kFloodTarget);
    }
    const std::size_t pipeline_reply_bytes = kPipeline * reply_bytes;
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Busy> busy;
    busy.reserve(kConnectionsPerThread);
    for (std::size_t i = 0; i < kConnectionsPerThread && !stop_; ++i) {
      std::optional<Client> client = Client::connect(port);
      if (!client || !client->send(pipeline)) {
        failed_ = true;
        break;
      }
      busy.push_back(Busy{std::move(*client)});
    }
    for (std::size_t i = 0; i < busy.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(poller, EPOLL_CTL_ADD, busy[i].client.fd(), &event);
    }
    char buffer[64 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + kFloodLimit;
    while (!stop_ && !failed_ && std::chrono::steady_clock::now() < deadline) {
      epoll_event events[64];
      const int ready = ::epoll_wait(poller, events, 64, 100);
      for (int e = 0; e < ready; ++e) {
        Busy& connection = busy[events[e].data.u64];
        const ssize_t got = ::recv(connection.client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            failed_ = true;
          }
          continue;
        }
        connection.received += static_cast<std::size_t>(got);
        if (connection.received >= pipeline_reply_bytes) {
          connection.received -= pipeline_reply_bytes;
          replies_ += kPipeline;
          if (!connection.client.send(pipeline)) {
            failed_ = true;
          }
        }
      }
    }
    ::close(poller);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> replies_{0};
  std::vector<std::thread> threads_;
};

// Sends `bytes` on `client` from a thread of its own while the test reads the replies. At its
// end the client's sending side is shut down, which also ends a send the server no longer reads.
class BackgroundSend {
public:
  BackgroundSend(Client& client, std::string bytes)
      : client_(client), thread_([this, bytes = std::move(bytes)] { (void)client_.send(bytes); }) {}
  ~BackgroundSend() {
    client_.shutdown_write();
    thread_.join();
  }
  BackgroundSend(const BackgroundSend&) = delete;
  BackgroundSend& operator=(const BackgroundSend&) = delete;

private:
  Client& client_;
  std::thread thread_;
};

class BusyLoop : public testing::Test {
protected:
  void SetUp() override {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    if (CPU_COUNT(&cpus) < 3) {
      GTEST_SKIP() << "needs a CPU for the server and two for the connections that load it";
    }
    std::size_t first = 0;
    while (!CPU_ISSET(first, &cpus)) {
      ++first;
    }
    dir_.write_file("zelbor.html", kSmallPage);
    ServerLaunch launch;
    launch.cpu = static_cast<int>(first);
    server_ = ServerProcess::start(dir_.path(), launch);
    ASSERT_GT(server_->pid(), 0);
    auto probe = Client::connect(server_->port());
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->send(request("GET", kFloodTarget)));
    const std::string reply = probe->read_reply();
    ASSERT_EQ(reply.rfind("HTTP/1.1 301 ", 0), 0u) << reply;
    reply_bytes_ = reply.size();
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::size_t reply_bytes_ = 0;
};

TEST_F(BusyLoop, AcceptsNewConnections) {
  Flood flood(server_->port(), reply_bytes_);
  ASSERT_TRUE(flood.wait_for_replies(20'000)) << server_->standard_error();
  // The first may come through an accept made before the load; the next ones need the loop to
  // take new connections again.
  for (int i = 0; i < 5; ++i) {
    auto late = Client::connect(server_->port());
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->send(request()));
    const std::string reply = late->read_reply(false, 10s);
    ASSERT_TRUE(is_page_reply(reply, kSmallPage)) << "connection " << i << ": " << reply;
  }
  EXPECT_FALSE(flood.failed());
}

TEST_F(BusyLoop, ServesLongPipelines) {
  Flood flood(server_->port(), reply_bytes_);
  ASSERT_TRUE(flood.wait_for_replies(20'000)) << server_->standard_error();
  auto pipelining = Client::connect(server_->port());
  ASSERT_TRUE(pipelining);
  // Served in turns of one wake-up's share; every turn after the first waits for the end of a
  // pass over what was ready.
  constexpr int kRequests = 100;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += request();
  }
  ASSERT_TRUE(pipelining->send(requests));
  // Each request of the pipeline waits for a read of the page, which takes a turn of the loop,
  // and under a sanitizer a turn over hundreds of busy connections can take a second or more:
  // the bound is for a pipeline left behind, not a measure of speed.
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = pipelining->read_reply(false, 20s);
    ASSERT_TRUE(is_page_reply(reply, kSmallPage)) << "reply " << i << ": " << reply;
  }
  EXPECT_FALSE(flood.failed());
}

// Replies of 20 KiB pass the threshold at which queued replies are sent before more requests
// are read, in fewer requests than one wake-up serves. The client reads them as fast as the
// loop can write, so the socket never fills: the loop must still stop after one wake-up's share
// and serve a client that came meanwhile, not answer the whole pipeline first.
TEST_F(BusyLoop, ServesOthersWhileAFastReaderTakesLargeReplies) {
  const std::string page = patterned_page(20 * 1024);
  dir_.write_file("zelbor.html", page);
  auto probe = Client::connect(server_->port());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->send(request()));
  const std::string reply = probe->read_reply();
  ASSERT_TRUE(is_page_reply(reply, page)) << reply;
  const std::size_t reply_bytes = reply.size(); // every reply has the same length

  constexpr std::size_t kRequests = 4'000;
  std::string pipeline;
  for (std::size_t i = 0; i < kRequests; ++i) {
    pipeline += request();
  }
  auto reader = Client::connect(server_->port());
  ASSERT_TRUE(reader);
  const BackgroundSend sending(*reader, std::move(pipeline));

  std::optional<Client> other;
  std::string other_reply;
  std::size_t read_bytes = 0;
  std::optional<std::size_t> read_when_served;
  std::vector<char> buffer(1 << 20);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!read_when_served && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{reader->fd(), POLLIN, 0}, {other ? other->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) {
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(reader->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      ASSERT_TRUE(got > 0 || (got < 0 && errno == EAGAIN)) << "the pipeline's connection closed";
      read_bytes += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if (other && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(other->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      ASSERT_TRUE(got > 0 || (got < 0 && errno == EAGAIN)) << "the other connection closed";
      other_reply.append(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
      if (other_reply.size() >= reply_bytes) {
        EXPECT_TRUE(is_page_reply(other_reply, page)) << other_reply.substr(0, 200);
        read_when_served = read_bytes;
      }
    }
    if (!other && read_bytes > 0) {
      other = Client::connect(server_->port());
      ASSERT_TRUE(other);
      ASSERT_TRUE(other->send(request()));
    }
  }
  ASSERT_TRUE(read_when_served) << "the other client was not served";
  EXPECT_LT(*read_when_served / reply_bytes, kRequests / 2)
      << "replies of the pipeline read before the other client was served";
}

} // namespace
} // namespace zelbor::e2e
