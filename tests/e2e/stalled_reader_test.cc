// Clients that ask for a page of several MiB and then stop reading. The memory the server holds
// for them must grow neither with the page nor with the number of event loops: waiting replies
// of one page version share one copy in the whole process, and the loops' pooled page buffers
// share one budget. Each client still gets exactly the bytes its own request read, even after
// the page has been replaced, and clients of the new version get theirs; once they have all
// gone, the memory goes back. Clients that vanish mid-reply, of pages from 1 KiB to 100 MiB,
// leave nothing behind. Under a tight address-space limit, a page too large to read gets the
// 500 reply and its log line, and stalled clients of a large page leave room for everyone else.
#include "e2e/support/sanitizers.h"
#include "e2e/support/server_process.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace zelbor::e2e {
namespace {

constexpr long kKiB = 1024;
constexpr long kMiB = 1024 * kKiB;

std::string page_version(std::size_t size, char first) {
  std::string page(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    page[i] = static_cast<char>(first + static_cast<char>((i % 1009) % 60));
  }
  return page;
}

// The server runs one event loop per CPU it may use: pinned to `cpus` CPUs (or as many as this
// machine gives), it runs that many loops.
std::unique_ptr<ServerProcess> start_on_cpus(const std::string& dir, std::size_t cpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return nullptr;
  }
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  // The child inherits the calling thread's affinity; this thread gets its own back at once.
  if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) {
    return nullptr;
  }
  ServerLaunch launch;
  // AddressSanitizer would otherwise keep freed buffers in quarantine and count them as held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  launch.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                               (asan && *asan ? ":" : "") + "quarantine_size_mb=0");
  auto server = ServerProcess::start(dir, launch);
  (void)::sched_setaffinity(0, sizeof allowed, &allowed);
  return server;
}

long virtual_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) {
      return std::atol(line.c_str() + 7) * 1024;
    }
  }
  return -1;
}

std::size_t unread_bytes(const Client& client) {
  int bytes = 0;
  return ::ioctl(client.fd(), FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

// Connects `count` clients that each send one request and read nothing, and waits until each
// has the start of its reply, so that every request has read the page.
void add_stalled(const ServerProcess& server, int count, std::vector<Client>& stalled) {
  const std::size_t first = stalled.size();
  for (int i = 0; i < count; ++i) {
    std::optional<Client> client = Client::connect(server.port());
    ASSERT_TRUE(client) << "client " << i;
    ASSERT_TRUE(client->send(request()));
    stalled.push_back(std::move(*client));
  }
  for (int round = 0; round < 500; ++round) {
    std::size_t waiting = 0;
    for (std::size_t i = first; i < stalled.size(); ++i) {
      waiting += unread_bytes(stalled[i]) == 0 ? 1u : 0u;
    }
    if (waiting == 0) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (std::size_t i = first; i < stalled.size(); ++i) {
    ASSERT_GT(unread_bytes(stalled[i]), 0u) << "client " << i << " got no reply";
  }
}

// Pooled memory goes back within about a second of the traffic stopping; this waits for the
// resident size to come within `slack` of `baseline`, for a few seconds at most, and returns
// the last figure. ThreadSanitizer's shadow memory never goes back, so it is not checked there.
long settled_resident_bytes(const ServerProcess& server, long baseline, long slack) {
  long resident = server.resident_bytes();
  for (int round = 0; round < 50 && resident > baseline + slack; ++round) {
    std::this_thread::sleep_for(100ms);
    resident = server.resident_bytes();
  }
  return resident;
}

#ifdef ZELBOR_THREAD_SANITIZER
constexpr bool kMemoryGoesBack = false;
#else
constexpr bool kMemoryGoesBack = true;
#endif
// AddressSanitizer's allocator keeps freed memory in caches of its own per thread and pads
// every block: with eight loops, what it holds is its own figure, not the server's.
#ifdef ZELBOR_ADDRESS_SANITIZER
constexpr bool kBoundsHold = false;
#else
constexpr bool kBoundsHold = true;
#endif

// Eight loops, so that a copy or a pool per loop would show: 8 copies of the page alone are
// 32 MiB, above the bound.
TEST(StalledReaders, ShareOneCopyPerProcessEachGetsItsOwnVersionAndTheMemoryGoesBack) {
  constexpr int kStalled = 200;
  constexpr int kStalledOfNewPage = 50;
  constexpr std::size_t kPageBytes = 4 * kMiB;
  // Connection state, buffers of the request and the reply head: well under this.
  constexpr long kBoundPerClient = 128 * kKiB;
  constexpr long kReturnSlack = 16 * kMiB;

  TempDir dir;
  const std::string old_page = page_version(kPageBytes, '!');
  const std::string new_page = page_version(kPageBytes + 1000, '@');
  dir.write_file("zelbor.html", old_page);
  auto server = start_on_cpus(dir.path(), 8);
  ASSERT_TRUE(server);
  ASSERT_GT(server->pid(), 0);
  const long before = server->resident_bytes();

  std::vector<Client> stalled;
  add_stalled(*server, kStalled, stalled);
  if (HasFatalFailure()) {
    return;
  }
  // Measured once the loops' housekeeping has had its turn: a burst of page reads leaves
  // buffers that the next interval gives back, and what is asked is what the stalled clients
  // hold, not the burst that served them.
  const long held =
      settled_resident_bytes(*server, before, kStalled * kBoundPerClient * kResidentScale) - before;
  EXPECT_TRUE(!kBoundsHold || held < kStalled * kBoundPerClient * kResidentScale)
      << "the server holds " << held / kKiB << " KiB more for " << kStalled
      << " stalled clients of a " << kPageBytes / kMiB << " MiB page";

  // Replaced while they wait: new clients get the new page, and stall with it too.
  dir.write_file("zelbor.html.new", new_page);
  ASSERT_EQ(std::rename(dir.file("zelbor.html.new").c_str(), dir.file("zelbor.html").c_str()), 0);
  add_stalled(*server, kStalledOfNewPage, stalled);
  if (HasFatalFailure()) {
    return;
  }
  const long held_both =
      settled_resident_bytes(*server, before,
                             (kStalled + kStalledOfNewPage) * kBoundPerClient * kResidentScale) -
      before;
  EXPECT_TRUE(!kBoundsHold ||
              held_both < (kStalled + kStalledOfNewPage) * kBoundPerClient * kResidentScale)
      << "the server holds " << held_both / kKiB << " KiB more with two versions waiting";

  // Each stalled client, once it reads, gets the whole version its request read.
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const std::string& expected = i < kStalled ? old_page : new_page;
    const std::string reply = stalled[i].read_reply(false, 30s);
    ASSERT_EQ(reply.rfind("HTTP/1.1 418 I'm a teapot\r\n", 0), 0u) << "client " << i;
    const std::string body = reply_body(reply);
    ASSERT_EQ(body.size(), expected.size()) << "client " << i;
    ASSERT_TRUE(body == expected) << "client " << i;
  }
  // And the connections carry on with the new page.
  ASSERT_TRUE(stalled.front().send(request()));
  EXPECT_TRUE(reply_body(stalled.front().read_reply(false, 30s)) == new_page);
  stalled.clear();

  if (kMemoryGoesBack && kBoundsHold) {
    const long after = settled_resident_bytes(*server, before, kReturnSlack);
    EXPECT_LE(after, before + kReturnSlack) << "RSS " << before / kKiB << " KiB at the start, "
                                            << after / kKiB << " KiB once every client has gone";
  }
  EXPECT_EQ(server->standard_error(), "");
}

// 10,000 clients that ask for the page and reset the connection at once, most of them before
// their reply is out, with pages from 1 KiB to 100 MiB and back: every reference and buffer they
// held is released, and what is pooled goes back once they have gone.
TEST(StalledReaders, ClientsThatVanishMidReplyLeaveNothingBehind) {
  if (!kMemoryGoesBack) {
    GTEST_SKIP() << "ThreadSanitizer's shadow memory for pages of 100 MiB on eight loops";
  }
  constexpr long kReturnSlack = 16 * kMiB;
  constexpr int kBatch = 200;
  struct Phase {
    std::size_t page_bytes;
    int clients;
  };
  const Phase phases[] = {
      {1 * kKiB, 2000}, {1 * kMiB, 6000}, {8 * kMiB, 1200}, {100 * kMiB, 16}, {1 * kKiB, 784}};
  TempDir dir;
  dir.write_file("zelbor.html", "<p>warming up</p>");
  auto server = start_on_cpus(dir.path(), 8);
  ASSERT_TRUE(server);
  ASSERT_GT(server->pid(), 0);
  const long before = server->resident_bytes();
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.page_bytes);
    dir.write_file("zelbor.html", page_version(phase.page_bytes, 'a'));
    for (int sent = 0; sent < phase.clients; sent += kBatch) {
      std::vector<Client> batch;
      for (int i = 0; i < std::min(kBatch, phase.clients - sent); ++i) {
        std::optional<Client> client = Client::connect(server->port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(request()));
        batch.push_back(std::move(*client));
      }
      for (Client& client : batch) {
        client.reset();
      }
    }
  }
  // The server is still whole, and serves the page it has now.
  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  EXPECT_EQ(reply_body(client->read_reply(false, 30s)), page_version(1 * kKiB, 'a'));
  client.reset();
  const long after = settled_resident_bytes(*server, before, kReturnSlack);
  EXPECT_TRUE(!kBoundsHold || after <= before + kReturnSlack)
      << "RSS " << before / kKiB << " KiB at the start, " << after / kKiB
      << " KiB once 10,000 vanished clients have gone";
  EXPECT_EQ(server->standard_error(), "");
}

TEST(StalledReaders, UnderAnAddressSpaceLimitLeaveRoomAndATooLargePageGets500) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit allows";
  }
  constexpr int kStalled = 40;
  constexpr std::size_t kPageBytes = 8 * kMiB;
  TempDir dir;
  const std::string page = page_version(kPageBytes, '!');
  dir.write_file("zelbor.html", "<p>warming up</p>");
  auto server = start_on_cpus(dir.path(), 2);
  ASSERT_TRUE(server);
  ASSERT_GT(server->pid(), 0);
  // Every loop has served a request, so its thread's allocator has the address space it keeps
  // (a thread's first allocation reserves a heap of 64 MiB, all the room the limit leaves).
  // The connections are open at once, so that the accept balance shares them out over both
  // loops; one after another, they could all go to the loop that is quickest to accept.
  {
    std::vector<Client> warming;
    for (int i = 0; i < 256; ++i) {
      std::optional<Client> client = Client::connect(server->port());
      ASSERT_TRUE(client);
      warming.push_back(std::move(*client));
    }
    for (Client& client : warming) {
      ASSERT_TRUE(client.send(request()));
      ASSERT_EQ(client.read_reply().rfind("HTTP/1.1 418 ", 0), 0u);
    }
  }
  // Room for a few copies of the page, far from one per stalled client (320 MiB).
  const rlim_t limit = static_cast<rlim_t>(virtual_bytes(server->pid()) + 96 * kMiB);
  const rlimit address_space{limit, limit};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_AS, &address_space, nullptr), 0);

  dir.write_file("zelbor.html", page_version(100 * kMiB, '#'));
  {
    auto client = Client::connect(server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(request()));
    EXPECT_EQ(reply_body(client->read_reply()),
              "Internal Server Error: Could not read HTML file\n");
    ASSERT_TRUE(server->wait_for_log_lines(1));
    EXPECT_NE(server->standard_error().find(
                  " Error reading HTML file: read zelbor.html: cannot allocate memory\n"),
              std::string::npos)
        << server->standard_error();
  }

  dir.write_file("zelbor.html", page);
  std::vector<Client> stalled;
  for (int i = 0; i < kStalled; ++i) {
    std::optional<Client> client = Client::connect(server->port());
    ASSERT_TRUE(client) << "client " << i;
    ASSERT_TRUE(client->send(request()));
    stalled.push_back(std::move(*client));
  }
  for (int round = 0; round < 500; ++round) {
    std::size_t waiting = 0;
    for (const Client& client : stalled) {
      waiting += unread_bytes(client) == 0 ? 1u : 0u;
    }
    if (waiting == 0) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // While they wait, a fresh client still gets the page.
  auto fresh = Client::connect(server->port());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->send(request()));
  EXPECT_TRUE(reply_body(fresh->read_reply(false, 30s)) == page);
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const std::string reply = stalled[i].read_reply(false, 30s);
    ASSERT_EQ(reply.rfind("HTTP/1.1 418 I'm a teapot\r\n", 0), 0u)
        << "client " << i << ": " << reply.substr(0, 200);
    ASSERT_TRUE(reply_body(reply) == page) << "client " << i;
  }
  // Only the one line of the page that was too large.
  const std::string log = server->standard_error();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

} // namespace
} // namespace zelbor::e2e
