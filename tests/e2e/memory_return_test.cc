// What a burst of traffic leaves behind once it has gone: with an event loop on every CPU, each
// loop serving a share of the burst, the memory the loops took for it (receive buffers, page
// buffers, connection states, send slots, the slots of page reads) goes back to the system, so
// that an idle server costs the same however many loops it runs. Not under a sanitizer: its
// allocator keeps what the server frees (after this burst, AddressSanitizer's held some 6 MiB
// more than at idle, whatever its quarantine), and ThreadSanitizer's shadow memory never goes
// back.
#include "e2e/support/sanitizers.h"
#include "e2e/support/server_process.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace zelbor::e2e {
namespace {

constexpr long kMiB = 1024 * 1024;
// Connections of the burst for each loop: enough that every loop takes some of them, touches
// its receive buffers and grows its pools past what an idle loop holds (several MiB in all at
// the burst's peak), few enough that what glibc's per-thread caches of small free chunks
// keep afterwards (each loop's last few connection states and reply segments, each on a page
// of its own) stays well inside the bound.
constexpr std::size_t kConnectionsPerLoop = 10;
constexpr int kRounds = 4;

TEST(MemoryReturn, AnonymousMemoryGoesBackAfterABurstOnEveryLoop) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's allocator keeps the memory the server frees";
  }
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const auto connections = static_cast<std::size_t>(CPU_COUNT(&cpus)) * kConnectionsPerLoop;
  TempDir dir;
  dir.write_file("zelbor.html", std::string(1024, 'x'));
  // The server raises its soft descriptor limit to the hard one, which this test inherits.
  auto server = ServerProcess::start(dir.path());
  ASSERT_NE(server, nullptr);
  const long idle = server->anonymous_bytes();
  ASSERT_GT(idle, 0);

  {
    std::vector<Client> clients;
    clients.reserve(connections);
    for (std::size_t i = 0; i < connections; ++i) {
      std::optional<Client> client = Client::connect(server->port());
      ASSERT_TRUE(client.has_value()) << "connection " << i;
      clients.push_back(std::move(*client));
    }
    // Rounds in which every connection has a request in progress at once, so that each loop
    // holds a state, buffers and a send slot for each of its connections together.
    for (int round = 0; round < kRounds; ++round) {
      for (Client& client : clients) {
        ASSERT_TRUE(client.send(request()));
      }
      for (std::size_t i = 0; i < connections; ++i) {
        ASSERT_EQ(reply_head(clients[i].read_reply()).rfind("HTTP/1.1 418 ", 0), 0u)
            << "round " << round << ", connection " << i;
      }
    }
  }

  // Within two housekeeping rounds of the last close, and a margin.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  long anonymous = server->anonymous_bytes();
  while (anonymous > idle + kMiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    anonymous = server->anonymous_bytes();
  }
  EXPECT_LE(anonymous, idle + kMiB) << "idle " << idle / 1024 << " KiB, now " << anonymous / 1024
                                    << " KiB, after " << connections << " connections";
}

} // namespace
} // namespace zelbor::e2e
