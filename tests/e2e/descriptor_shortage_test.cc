// The built server out of descriptors: it keeps the connections it has, backs off its failed
// accepts, and recovers once descriptors are free again. Every wait is bounded.
#include "e2e/support/fault_helpers.h"
#include "e2e/support/server_process.h"
#include "e2e/support/transport_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace zelbor::e2e {
namespace {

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

// One request for the page on `client`, and its reply.
std::string ask_for_page(Client& client, std::chrono::milliseconds timeout = 5s) {
  return client.send(request()) ? client.read_reply(false, timeout) : std::string();
}

// The lines of `log` from byte `from` on that are not accept errors.
std::vector<std::string> other_lines(const std::string& log, std::size_t from = 0) {
  std::vector<std::string> other;
  accept_retry_delays(log, from, &other);
  return other;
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

class OutOfDescriptors : public testing::TestWithParam<OpenFilesLimits> {};

// Out of descriptors the server keeps the connections it has, and still reads the page for
// them; it logs each failed accept with a delay that doubles from 5ms to 1s, and once
// descriptors are free again it accepts at once and starts the next run of failures at 5ms.
// The shortage comes at the hard limit, whatever the soft one was.
TEST_P(OutOfDescriptors, BacksOffAndRecovers) {
  // Room for the standard streams, the listener, the stop event and two descriptors per event
  // loop (an epoll loop holds its instance and one in reserve for the page, an io_uring loop its
  // ring), plus a few dozen connections; 150 more connections than that wait in the listen
  // queue.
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
  ASSERT_TRUE(is_page_reply(ask_for_page(*early), kSmallPage));
  const std::size_t idle_descriptors = server->open_descriptors();

  {
    std::vector<Client> held = connect_many(server->port(), excess);
    ASSERT_EQ(held.size(), excess) << std::strerror(errno) << server->standard_error();
    // 5+10+...+640 ms, then two lines of 1s: about 2.3 s. A connection accepted before, that
    // closes meanwhile (the probe that saw the server listening), may start the run again.
    const std::vector<long> delays = wait_for_accept_errors(*server, 0, 10, 10s);
    const std::string log = server->standard_error();
    EXPECT_TRUE(has_run(delays, 10)) << log;
    EXPECT_TRUE(follows_back_off(delays)) << log;
    EXPECT_TRUE(other_lines(log).empty()) << log;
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
    ASSERT_TRUE(is_page_reply(ask_for_page(*late, 10s), kSmallPage));
  }
  // The server closes the connections that went as their FINs come in; the next shortage is
  // made once it holds no more descriptors than before the first, so that none it frees late
  // ends that run early.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       server->open_descriptors() > idle_descriptors &&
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
  // The connection accepted before the shortage is still answered, the page too.
  ASSERT_TRUE(early->send(request("GET", "/a//b")));
  EXPECT_EQ(reply_head(early->read_reply()).find("HTTP/1.1 301 Moved Permanently\r\n"), 0u);
  EXPECT_TRUE(is_page_reply(ask_for_page(*early), kSmallPage));
  EXPECT_TRUE(other_lines(server->standard_error(), recovered_at).empty())
      << server->standard_error();

  // Once descriptors are free again, a request reads the page as usual.
  held.clear();
  EXPECT_TRUE(is_page_reply(ask_for_page(*early, 10s), kSmallPage));
}

INSTANTIATE_TEST_SUITE_P(Limits, OutOfDescriptors,
                         testing::Values(OpenFilesLimits{"SoftEqualsHard", false},
                                         OpenFilesLimits{"SoftBelowHard", true}),
                         [](const testing::TestParamInfo<OpenFilesLimits>& row) {
                           return std::string(row.param.name);
                         });

// The server's descriptor limit in a row of the test below, and the clients past it.
struct FullTable {
  const char* name;
  int limit;
  std::size_t beyond; // clients connected past what the limit lets the server accept
};

void PrintTo(const FullTable& row, std::ostream* out) {
  *out << row.name;
}

class AtTheDescriptorLimit : public testing::TestWithParam<FullTable> {};

// With its descriptor table full of sockets, the server still reads the page for every
// connection it accepted: each request gets its whole 418, pipelined ones too, and a page that
// is really missing its 500 and its line. The clients past the limit wait in the listen queue
// until connections close, and are answered then. A few thousand descriptors is below the size
// of an io_uring loop's file table, so that it is a ring that serves at the limit.
TEST_P(AtTheDescriptorLimit, EveryAcceptedConnectionIsAnswered) {
  const FullTable row = GetParam();
  if (!can_set_open_files_limit(row.limit)) {
    GTEST_SKIP() << "the hard descriptor limit cannot be set to " << row.limit << " here";
  }
  const auto clients = static_cast<std::size_t>(row.limit) + row.beyond;
  if (raise_open_files_limit(clients + 100) < clients + 100) {
    GTEST_SKIP() << "this process cannot hold " << clients << " connections";
  }
  TempDir dir;
  dir.write_file("zelbor.html", kSmallPage);
  ServerLaunch launch;
  launch.open_files_limit = row.limit;
  auto server = ServerProcess::start(dir.path(), launch);
  ASSERT_GT(server->pid(), 0);
  // Served before the shortage, as under UndefinedBehaviorSanitizer the first check of an
  // object's dynamic type needs a descriptor (see OutOfDescriptors above).
  auto early = Client::connect(server->port());
  ASSERT_TRUE(early);
  ASSERT_TRUE(is_page_reply(ask_for_page(*early), kSmallPage)) << server->standard_error();
  // The limit is no reason to serve with epoll.
  EXPECT_EQ(holds_descriptor_of_kind(server->pid(), "[io_uring]"),
            !epoll_transport_requested() && io_uring_allowed());
  const std::size_t idle_descriptors = server->open_descriptors();

  std::vector<Client> held = connect_many(server->port(), clients);
  ASSERT_EQ(held.size(), clients) << std::strerror(errno);
  ASSERT_TRUE(has_run(wait_for_accept_errors(*server, 0, 1, 10s), 1)) << server->standard_error();
  // The table is full, and nothing the server holds closes: the listen queue hands over
  // connections in the order they came, so the first ones held are those accepted.
  const std::size_t accepted = server->open_descriptors() - idle_descriptors;
  ASSERT_GT(accepted, 0u);
  ASSERT_LT(accepted, held.size());
  for (Client& client : held) {
    ASSERT_TRUE(client.send(request()));
  }
  std::size_t answered = 0;
  for (std::size_t i = 0; i < accepted; ++i) {
    const std::string reply = held[i].read_reply();
    EXPECT_TRUE(is_page_reply(reply, kSmallPage))
        << "accepted connection " << i << ": " << reply << server->standard_error();
    answered += is_page_reply(reply, kSmallPage) ? 1U : 0U;
  }
  EXPECT_EQ(answered, accepted);
  RecordProperty("accepted", static_cast<int>(accepted));
  RecordProperty("answered", static_cast<int>(answered));

  // Still at the limit: pipelined requests, then a page that is really missing.
  ASSERT_TRUE(early->send(request() + request() + request()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(is_page_reply(early->read_reply(), kSmallPage)) << "pipelined request " << i;
  }
  EXPECT_TRUE(other_lines(server->standard_error()).empty()) << server->standard_error();
  dir.remove_file("zelbor.html");
  EXPECT_EQ(reply_head(ask_for_page(*early)).find("HTTP/1.1 500 Internal Server Error\r\n"), 0u);
  const std::vector<std::string> other = other_lines(server->standard_error());
  ASSERT_EQ(other.size(), 1u) << server->standard_error();
  EXPECT_NE(other[0].find(" Error reading HTML file: open zelbor.html: no such file or directory"),
            std::string::npos)
      << other[0];
  dir.write_file("zelbor.html", kSmallPage);
  EXPECT_TRUE(is_page_reply(ask_for_page(*early), kSmallPage));

  // The connections answered close; those that waited are accepted and answered in turn, each
  // closing once answered to make room for the next.
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(accepted));
  const std::size_t waited = held.size();
  std::size_t answered_later = 0;
  while (!held.empty()) {
    answered_later += is_page_reply(held.front().read_reply(false, 10s), kSmallPage) ? 1U : 0U;
    held.erase(held.begin());
  }
  EXPECT_EQ(answered_later, waited) << server->standard_error();
  std::printf("limit %d: %zu clients, %zu accepted at the limit, %zu answered; %zu answered "
              "later\n",
              row.limit, clients, accepted, answered, answered_later);
}

INSTANTIATE_TEST_SUITE_P(Limits, AtTheDescriptorLimit,
                         testing::Values(FullTable{"SixtyFour", 64, 70 - 64},
                                         FullTable{"ThreeThousand", 3000, 100}),
                         [](const testing::TestParamInfo<FullTable>& row) {
                           return std::string(row.param.name);
                         });

} // namespace
} // namespace zelbor::e2e
