// The built server under faults: descriptors running out, slow, vanishing and idle clients by
// the hundreds and thousands, a page replaced while it is read, a page far larger than any
// buffer, and a long pipeline. Every wait is bounded and sizes are chosen so that the whole set
// also runs quickly under the sanitizers.
#include "e2e/support/server_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace zelbor::e2e {
namespace {

constexpr std::string_view kSmallPage = "<p>zelbor</p>";
constexpr std::string_view kAcceptError = "http: Accept error: ";

// The "retrying in ..." delays of the accept error lines in `log` from byte `from` on, in
// milliseconds; -1 for a line whose delay cannot be read. Other lines are returned in `other`.
std::vector<long> accept_retry_delays(const std::string& log, std::size_t from,
                                      std::vector<std::string>* other = nullptr) {
  std::vector<long> delays;
  std::size_t position = from;
  while (position < log.size()) {
    std::size_t end = log.find('\n', position);
    if (end == std::string::npos) {
      break; // a line still being written
    }
    const std::string line = log.substr(position, end - position);
    position = end + 1;
    if (line.find(kAcceptError) == std::string::npos) {
      if (other != nullptr) {
        other->push_back(line);
      }
      continue;
    }
    const std::size_t at = line.rfind("; retrying in ");
    if (at == std::string::npos) {
      delays.push_back(-1);
      continue;
    }
    const std::string delay = line.substr(at + 14);
    char* unit = nullptr;
    const long value = std::strtol(delay.c_str(), &unit, 10);
    if (std::string_view(unit) == "ms") {
      delays.push_back(value);
    } else if (std::string_view(unit) == "s") {
      delays.push_back(value * 1000);
    } else {
      delays.push_back(-1);
    }
  }
  return delays;
}

// 5ms doubling to 1s, then 1s: the delay after the (index+1)-th failure in a row.
long expected_delay(std::size_t index) {
  long delay = 5;
  for (std::size_t i = 0; i < index && delay < 1000; ++i) {
    delay *= 2;
  }
  return std::min(delay, 1000L);
}

// Each delay is 5ms (the first failure after an accept that worked) or twice the one before,
// up to 1s.
bool follows_back_off(const std::vector<long>& delays) {
  for (std::size_t i = 0; i < delays.size(); ++i) {
    if (delays[i] != 5 && (i == 0 || delays[i] != std::min(2 * delays[i - 1], 1000L))) {
      return false;
    }
  }
  return true;
}

// True if `delays` holds `length` failures in a row from the first one on.
bool has_run(const std::vector<long>& delays, std::size_t length) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < delays.size() && run < length; ++i) {
    run = delays[i] == expected_delay(run) ? run + 1 : (delays[i] == 5 ? 1 : 0);
  }
  return run >= length;
}

// Waits until the log from byte `from` on holds a run of `length` accept failures in a row.
std::vector<long> wait_for_accept_errors(const ServerProcess& server, std::size_t from,
                                         std::size_t length, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<long> delays = accept_retry_delays(server.standard_error(), from);
    if (has_run(delays, length) || std::chrono::steady_clock::now() > deadline) {
      return delays;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Asks for the page until it comes, as a connection closed a moment ago may still hold the
// descriptor the page file needs; the last reply.
std::string wait_for_page(Client& client, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  while (client.send(request())) {
    reply = client.read_reply(false, timeout);
    if (reply.rfind("HTTP/1.1 500 ", 0) != 0 || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return reply;
}

std::vector<Client> connect_many(int port, std::size_t count) {
  std::vector<Client> clients;
  clients.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto client = Client::connect(port);
    if (!client) {
      break;
    }
    clients.push_back(std::move(*client));
  }
  return clients;
}

// Bytes whose period (997, a prime) does not divide any buffer or chunk size, so a piece that
// is lost, repeated or moved shows up as a mismatch.
std::string patterned_page(std::size_t size) {
  std::string page(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    page[i] = static_cast<char>('!' + (i % 997) % 90);
  }
  return page;
}

// Reads whatever arrives within `wait`, at most `limit` bytes; the number of bytes read.
std::size_t read_some(int fd, std::size_t limit, std::chrono::milliseconds wait) {
  std::vector<char> chunk(limit);
  std::size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (total < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    const ssize_t got = ::recv(fd, chunk.data(), limit - total, 0);
    if (got <= 0) {
      break;
    }
    total += static_cast<std::size_t>(got);
  }
  return total;
}

// Raises this process's soft descriptor limit towards `wanted` (and the hard limit too, where
// the process may); the servers it starts inherit it. Returns the soft limit now in force.
rlim_t raise_open_files_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) {
    const rlimit higher{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &higher) == 0) {
      return wanted;
    }
  }
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Adds options for the sanitizer runtime of the servers started while it lives; a server built
// without that sanitizer ignores the variable.
class ExtraSanitizerOptions {
public:
  ExtraSanitizerOptions(const char* variable, const std::string& options) : variable_(variable) {
    const char* old = std::getenv(variable);
    had_value_ = old != nullptr;
    old_value_ = had_value_ ? old : "";
    const std::string value = old_value_.empty() ? options : old_value_ + ":" + options;
    ::setenv(variable, value.c_str(), 1);
  }
  ~ExtraSanitizerOptions() {
    if (had_value_) {
      ::setenv(variable_, old_value_.c_str(), 1);
    } else {
      ::unsetenv(variable_);
    }
  }
  ExtraSanitizerOptions(const ExtraSanitizerOptions&) = delete;
  ExtraSanitizerOptions& operator=(const ExtraSanitizerOptions&) = delete;

private:
  const char* variable_;
  bool had_value_ = false;
  std::string old_value_;
};

bool is_page_reply(const std::string& reply, std::string_view page) {
  return reply.rfind("HTTP/1.1 418 I'm a teapot\r\n", 0) == 0 && reply_body(reply) == page;
}

// The server's descriptor limits in a row of the back-off test. The hard limit leaves room for
// a few dozen connections; the soft one is the same, or so far below it that the server holds
// those connections only if it raises its soft limit to the hard one at start.
struct OpenFilesLimits {
  const char* name;
  bool soft_below_hard;
};

void PrintTo(const OpenFilesLimits& limits, std::ostream* out) {
  *out << limits.name;
}

// The descriptors the process holds.
std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

class OutOfDescriptors : public testing::TestWithParam<OpenFilesLimits> {};

// Out of descriptors the server keeps the connections it has, logs each failed accept with a
// delay that doubles from 5ms to 1s, and once descriptors are free again it accepts at once
// and starts the next run of failures at 5ms. The shortage comes at the hard limit, whatever
// the soft one was.
TEST_P(OutOfDescriptors, BacksOffAndRecovers) {
  // Room for the standard streams, the listener, the stop event and two descriptors per event
  // loop (each holds one: its epoll instance or its ring), plus a few dozen connections; 150
  // more connections than that wait in the listen queue.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int loops = CPU_COUNT(&cpus);
  const int limit = 2 * loops + 48;
  if (!can_set_open_files_limit(limit)) {
    GTEST_SKIP() << "the hard descriptor limit cannot be set to " << limit << " here";
  }
  TempDir dir;
  dir.write_file("zelbor.html", kSmallPage);
  ServerLaunch launch;
  launch.open_files_limit = limit;
  // Room for the event loops and hardly one connection.
  launch.open_files_soft_limit = GetParam().soft_below_hard ? 2 * loops + 8 : 0;
  auto server = ServerProcess::start(dir.path(), launch);
  ASSERT_GT(server->pid(), 0);
  const auto excess = static_cast<std::size_t>(limit) + 150;

  // A connection served before the shortage. Serving it first also matters under
  // UndefinedBehaviorSanitizer, whose first check of an object's dynamic type writes to a pipe:
  // done with no descriptor left, that check fails and reports the object as invalid.
  auto early = Client::connect(server->port());
  ASSERT_TRUE(early);
  ASSERT_TRUE(is_page_reply(wait_for_page(*early, 5s), kSmallPage));
  const std::size_t idle_descriptors = open_descriptors(server->pid());

  {
    std::vector<Client> held = connect_many(server->port(), excess);
    ASSERT_EQ(held.size(), excess) << std::strerror(errno) << server->standard_error();
    // 5+10+...+640 ms, then two lines of 1s: about 2.3 s. A connection accepted before, that
    // closes meanwhile (the probe that saw the server listening), may start the run again.
    const std::vector<long> delays = wait_for_accept_errors(*server, 0, 10, 10s);
    const std::string log = server->standard_error();
    EXPECT_TRUE(has_run(delays, 10)) << log;
    EXPECT_TRUE(follows_back_off(delays)) << log;
    std::vector<std::string> other;
    accept_retry_delays(log, 0, &other);
    EXPECT_TRUE(other.empty()) << log;
    EXPECT_NE(log.find(": accept4: too many open files; retrying in 5ms\n"), std::string::npos)
        << log;
    // The listen queue hands over connections in the order they came, so the first held ones
    // are those accepted; a redirect needs no descriptor. The hard limit leaves room for about
    // 40 connections, the soft one of the second row for about 3.
    constexpr std::size_t kAccepted = 32;
    for (std::size_t i = 0; i < kAccepted; ++i) {
      ASSERT_TRUE(held[i].send(request("GET", "/a//b")));
      ASSERT_EQ(reply_head(held[i].read_reply()).find("HTTP/1.1 301 Moved Permanently\r\n"), 0u)
          << "held connection " << i << " not served: " << server->standard_error();
    }
  } // every held connection closes here

  // The next retry (at most 1s away) accepts the queued connections, which have gone, and then
  // this one.
  {
    auto late = Client::connect(server->port());
    ASSERT_TRUE(late);
    ASSERT_TRUE(is_page_reply(wait_for_page(*late, 10s), kSmallPage));
  }
  // The server closes the connections that went as their FINs come in; the next shortage is
  // made once it holds no more descriptors than before the first, so that none it frees late
  // ends that run early.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       open_descriptors(server->pid()) > idle_descriptors &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t recovered_at = server->standard_error().size();

  std::vector<Client> held = connect_many(server->port(), excess);
  ASSERT_EQ(held.size(), excess);
  const std::vector<long> delays = wait_for_accept_errors(*server, recovered_at, 3, 5s);
  ASSERT_TRUE(has_run(delays, 3)) << server->standard_error();
  EXPECT_EQ(delays[0], 5) << server->standard_error();
  EXPECT_TRUE(follows_back_off(delays)) << server->standard_error();
  // The connection accepted before the shortage is still answered: a reply that needs no
  // descriptor as usual, the page with the 500 reply, since the page file cannot be opened.
  ASSERT_TRUE(early->send(request("GET", "/a//b")));
  EXPECT_EQ(reply_head(early->read_reply()).find("HTTP/1.1 301 Moved Permanently\r\n"), 0u);
  ASSERT_TRUE(early->send(request()));
  EXPECT_EQ(reply_head(early->read_reply()).find("HTTP/1.1 500 Internal Server Error\r\n"), 0u);
  std::vector<std::string> other;
  accept_retry_delays(server->standard_error(), recovered_at, &other);
  ASSERT_EQ(other.size(), 1u) << server->standard_error();
  EXPECT_NE(other[0].find(" Error reading HTML file: open zelbor.html: too many open files"),
            std::string::npos)
      << other[0];

  // Once descriptors are free again, a request reads the page again.
  held.clear();
  EXPECT_TRUE(is_page_reply(wait_for_page(*early, 10s), kSmallPage));
}

INSTANTIATE_TEST_SUITE_P(Limits, OutOfDescriptors,
                         testing::Values(OpenFilesLimits{"SoftEqualsHard", false},
                                         OpenFilesLimits{"SoftBelowHard", true}),
                         [](const testing::TestParamInfo<OpenFilesLimits>& row) {
                           return std::string(row.param.name);
                         });

// 500 clients send their request heads one byte per round. Meanwhile another client is served,
// nothing is answered before its head is complete, and every slow head is answered in the
// round that completes it. Heads differ in length so that they complete in different rounds.
TEST(Faults, SlowClientsDelayNoOneAndAreAnsweredWhenTheirHeadCompletes) {
  TempDir dir;
  dir.write_file("zelbor.html", kSmallPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);

  constexpr std::size_t kSlow = 500;
  constexpr std::size_t kNormalClientRound = 10;
  std::vector<Client> slow = connect_many(server->port(), kSlow);
  ASSERT_EQ(slow.size(), kSlow);
  std::vector<std::string> heads;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < kSlow; ++i) {
    heads.push_back(request("GET", "/slow/" + std::to_string(i),
                            "X-Pad: " + std::string(i % 16, 'p') + "\r\n"));
    longest = std::max(longest, heads.back().size());
  }

  std::size_t answered = 0;
  for (std::size_t round = 0; round < longest; ++round) {
    for (std::size_t i = 0; i < kSlow; ++i) {
      if (round < heads[i].size()) {
        ASSERT_TRUE(slow[i].send(std::string_view(heads[i]).substr(round, 1)));
      }
    }
    if (round == kNormalClientRound) {
      auto normal = Client::connect(server->port());
      ASSERT_TRUE(normal);
      ASSERT_TRUE(normal->send(request()));
      ASSERT_TRUE(is_page_reply(normal->read_reply(), kSmallPage));
    }
    for (std::size_t i = 0; i < kSlow; ++i) {
      if (round + 1 == heads[i].size()) {
        SCOPED_TRACE("slow client " + std::to_string(i));
        ASSERT_TRUE(is_page_reply(slow[i].read_reply(), kSmallPage));
        ++answered;
      } else if (round + 1 < heads[i].size()) {
        ASSERT_TRUE(slow[i].silent_for(0ms)) << "answered before its head was complete: " << i;
      }
    }
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(answered, kSlow);
  EXPECT_EQ(server->standard_error(), "");
}

// Clients that ask for a 10 MiB page and go away part-way, by closing or by a reset, leave no
// trace: no crash, no log line, and the next client gets the whole page.
TEST(Faults, VanishingClientsLeaveNoTrace) {
  TempDir dir;
  const std::string page = patterned_page(10u << 20);
  dir.write_file("zelbor.html", page);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);

  constexpr std::size_t kClients = 200;
  constexpr std::size_t kAtOnce = 20; // each one holds a page buffer in the server
  for (std::size_t batch = 0; batch < kClients / kAtOnce; ++batch) {
    std::vector<Client> clients = connect_many(server->port(), kAtOnce);
    ASSERT_EQ(clients.size(), kAtOnce);
    for (Client& client : clients) {
      ASSERT_TRUE(client.send(request()));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      switch ((batch * kAtOnce + i) % 4) {
      case 0: // gone before the reply
        break;
      case 1: // the header block and a little of the body
        read_some(clients[i].fd(), 1024, 2s);
        break;
      case 2:
        read_some(clients[i].fd(), 300 * 1024, 2s);
        clients[i].reset();
        break;
      case 3:
        clients[i].reset();
        break;
      }
    }
  } // the rest close here, with the reply unread

  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  const std::string reply = client->read_reply(false, 30s);
  EXPECT_NE(reply_head(reply).find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(reply_body(reply) == page) << "body of " << reply_body(reply).size() << " bytes";
  EXPECT_EQ(server->standard_error(), "");
}

// While a thread keeps replacing the page by rename(2) with one of two versions, every body
// served is one whole version.
TEST(Faults, PageReplacedByRenameIsServedAsOneVersion) {
  TempDir dir;
  const std::string versions[2] = {std::string(3000, 'a'), std::string(5000, 'b')};
  dir.write_file("zelbor.html", versions[0]);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string temporary = dir.file("zelbor.html.new");
    const std::string target = dir.file("zelbor.html");
    for (int i = 0; i < 1'000'000 && !stop.load(); ++i) {
      dir.write_file("zelbor.html.new", versions[(i + 1) % 2]);
      if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        break;
      }
      swaps.fetch_add(1);
    }
  });

  constexpr int kClients = 4;
  constexpr int kRequestsEach = 250;
  std::atomic<int> seen[2] = {0, 0};
  std::atomic<int> wrong{0};
  std::vector<std::string> first_wrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = Client::connect(server->port());
      for (int i = 0; client && i < kRequestsEach; ++i) {
        if (!client->send(request())) {
          break;
        }
        const std::string reply = client->read_reply();
        const std::string body = reply_body(reply);
        const bool is_page = reply.rfind("HTTP/1.1 418 I'm a teapot\r\n", 0) == 0;
        if (is_page && body == versions[0]) {
          seen[0].fetch_add(1);
        } else if (is_page && body == versions[1]) {
          seen[1].fetch_add(1);
        } else {
          if (wrong.fetch_add(1) == 0) {
            first_wrong[static_cast<std::size_t>(c)] = reply;
          }
          break;
        }
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  stop.store(true);
  swapper.join();

  std::string wrong_reply;
  for (const std::string& reply : first_wrong) {
    wrong_reply += reply;
  }
  EXPECT_EQ(wrong.load(), 0) << "first wrong reply (" << wrong_reply.size()
                             << " bytes): " << wrong_reply.substr(0, 300);
  EXPECT_EQ(seen[0].load() + seen[1].load(), kClients * kRequestsEach);
  // Both versions were served, or the test proved nothing.
  EXPECT_GT(seen[0].load(), 0);
  EXPECT_GT(seen[1].load(), 0);
  EXPECT_GT(swaps.load(), 1);
  EXPECT_EQ(server->standard_error(), "");
}

// A 100 MiB page reaches an HTTP/1.1 client whole, in chunked coding, and the memory the server
// used for it goes back to the system afterwards.
TEST(Faults, HugePageIsServedWholeAndItsMemoryReturned) {
  TempDir dir;
  const std::string page = patterned_page(100u << 20);
  dir.write_file("zelbor.html", page);
  std::unique_ptr<ServerProcess> server;
  {
    // AddressSanitizer holds on to freed memory to catch late uses of it; here that would be
    // the 128 MiB the page was read into.
    const ExtraSanitizerOptions no_quarantine("ASAN_OPTIONS", "quarantine_size_mb=0");
    server = ServerProcess::start(dir.path());
  }
  ASSERT_GT(server->pid(), 0);
  const long before = server->resident_bytes();

  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    for (int i = 0; i < 100'000 && !done.load(); ++i) {
      peak.store(std::max(peak.load(), server->resident_bytes()));
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string reply = client->read_reply(false, 60s);
  done.store(true);
  sampler.join();
  EXPECT_NE(reply_head(reply).find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos)
      << reply_head(reply);
  const std::string body = reply_body(reply);
  EXPECT_EQ(body.size(), page.size());
  EXPECT_TRUE(body == page);

  // The connection stays open and idle; what the reply used should be freed by now or soon.
  constexpr long kMiB = 1 << 20;
  long after = server->resident_bytes();
  for (int i = 0; i < 40 && after > before + 32 * kMiB; ++i) {
    std::this_thread::sleep_for(50ms);
    after = server->resident_bytes();
  }
  EXPECT_LT(after, before + 32 * kMiB)
      << "RSS before " << before / kMiB << " MiB, peak " << peak.load() / kMiB << " MiB, after "
      << after / kMiB << " MiB";
  ASSERT_TRUE(client->send(request("GET", "/a//b")));
  EXPECT_EQ(reply_head(client->read_reply()).find("HTTP/1.1 301 Moved Permanently\r\n"), 0u);
}

// 1,000 requests in one write get 1,000 replies, in order: every fourth asks for the page, the
// others for distinct paths that are redirected to distinct locations.
TEST(Faults, ThousandPipelinedRequestsAreAnsweredInOrder) {
  TempDir dir;
  dir.write_file("zelbor.html", kSmallPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);

  constexpr int kRequests = 1000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += i % 4 == 0 ? request() : request("GET", "/r//" + std::to_string(i));
  }
  // Sent from another thread so that neither side can block the other with full buffers.
  std::thread sender([&] { client->send(requests); });
  std::vector<std::string> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(client->read_reply());
    if (replies.back().empty()) {
      break;
    }
  }
  ::shutdown(client->fd(), SHUT_WR); // also wakes the sender if it is still stuck
  sender.join();
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("reply " + std::to_string(i));
    const std::string& reply = replies[static_cast<std::size_t>(i)];
    if (i % 4 == 0) {
      ASSERT_TRUE(is_page_reply(reply, kSmallPage)) << reply;
    } else {
      const std::string head = reply_head(reply);
      ASSERT_EQ(head.find("HTTP/1.1 301 Moved Permanently\r\n"), 0u) << reply;
      ASSERT_NE(head.find("\r\nLocation: /r/" + std::to_string(i) + "\r\n"), std::string::npos)
          << reply;
    }
  }
  EXPECT_EQ(client->read_until_close(), "") << "bytes after the last reply";
}

// 10,000 keep-alive connections, each idle after one request, are all kept while new clients
// are served, and each of them can still be used.
TEST(Faults, TenThousandIdleKeepAliveConnectionsAreKept) {
  constexpr std::size_t kWanted = 10'000;
  constexpr std::size_t kSpare = 200; // descriptors for everything else
  const rlim_t limit = raise_open_files_limit(kWanted + 1000);
  const std::size_t idle_count =
      std::min<std::size_t>(kWanted, limit > kSpare ? static_cast<std::size_t>(limit) - kSpare : 0);
  if (idle_count < kWanted) {
    std::printf("descriptor limit %llu: holding %zu idle connections\n",
                static_cast<unsigned long long>(limit), idle_count);
  }
  if (idle_count <= 1000) {
    GTEST_SKIP() << "descriptor limit " << limit << ": too low for a thousand idle connections";
  }
  TempDir dir;
  dir.write_file("zelbor.html", kSmallPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);

  std::vector<Client> idle;
  idle.reserve(idle_count);
  constexpr std::size_t kBatch = 500;
  while (idle.size() < idle_count) {
    const std::size_t first = idle.size();
    const std::size_t count = std::min(kBatch, idle_count - first);
    for (std::size_t i = 0; i < count; ++i) {
      auto client = Client::connect(server->port());
      ASSERT_TRUE(client) << "connection " << idle.size() << ": " << std::strerror(errno);
      ASSERT_TRUE(client->send(request()));
      idle.push_back(std::move(*client));
    }
    for (std::size_t i = first; i < idle.size(); ++i) {
      ASSERT_TRUE(is_page_reply(idle[i].read_reply(), kSmallPage)) << "connection " << i;
    }
  }

  for (int i = 0; i < 20; ++i) {
    auto client = Client::connect(server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(request()));
    ASSERT_TRUE(is_page_reply(client->read_reply(), kSmallPage)) << "new client " << i;
  }
  for (std::size_t i = 0; i < idle.size(); i += 250) {
    ASSERT_TRUE(idle[i].send(request("GET", "/a//b"))) << "idle connection " << i;
    EXPECT_EQ(reply_head(idle[i].read_reply()).find("HTTP/1.1 301 Moved Permanently\r\n"), 0u)
        << "idle connection " << i;
  }
  idle.clear();
  EXPECT_EQ(server->standard_error(), "");
}

} // namespace
} // namespace zelbor::e2e
