// A server on one CPU, so with one event loop, kept busy by hundreds of connections that each
// send the next pipeline of requests as soon as the last reply of the one before arrives: the
// loop always has more to do than it can finish in one go. It must still come round to the
// work it keeps for the end of a pass over what is ready: taking new connections, and serving
// the rest of a pipeline longer than one wake-up serves.
#include "e2e/support/fault_helpers.h"
#include "e2e/support/server_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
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
  for (int i = 0; i < kRequests; ++i) {
    const std::string reply = pipelining->read_reply(false, 10s);
    ASSERT_TRUE(is_page_reply(reply, kSmallPage)) << "reply " << i << ": " << reply;
  }
  EXPECT_FALSE(flood.failed());
}

} // namespace
} // namespace zelbor::e2e
