// The built server under clients that misbehave or come by the thousand: slow and vanishing
// clients by the hundreds, a long pipeline, and thousands of idle keep-alive connections. Every
// wait is bounded and sizes are chosen so that the whole set also runs quickly under the
// sanitizers.
#include "e2e/support/fault_helpers.h"
#include "e2e/support/sanitizers.h"
#include "e2e/support/server_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace zelbor::e2e {
namespace {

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

// Entries of the server's io_uring file tables that hold a file, from /proc: the descriptors its
// rings open the page into, which the process's own descriptor table does not show.
std::size_t ring_file_entries(pid_t pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::size_t entries = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(process + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry->path(), unreadable);
    if (unreadable || target.string().find("io_uring") == std::string::npos) {
      continue;
    }
    std::ifstream info(process + "/fdinfo/" + entry->path().filename().string());
    std::string line;
    bool in_files = false;
    while (std::getline(info, line)) {
      if (line.rfind("UserFiles:", 0) == 0) {
        in_files = true;
      } else if (in_files && line.find(':') != std::string::npos &&
                 line.find_first_not_of(" 0123456789") == line.find(':')) {
        ++entries; // "    3: zelbor.html"
      } else if (in_files) {
        break;
      }
    }
  }
  return entries;
}

// 10,000 clients ask for a page whose read takes a while and vanish at once, by closing or by a
// reset, many of them while their page is being read. Afterwards the server holds the
// descriptors and ring file-table entries it held before, logs nothing and still serves.
TEST(Faults, TenThousandVanishingClientsLeaveNoDescriptorOrFileEntry) {
  constexpr std::size_t kClients = 10'000;
  constexpr std::size_t kAtOnce = 1'000;
  if (raise_open_files_limit(kAtOnce + 500) < kAtOnce + 500) {
    GTEST_SKIP() << "descriptor limit too low for " << kAtOnce << " clients at once";
  }
  TempDir dir;
  const std::string page = patterned_page(256 * 1024);
  dir.write_file("zelbor.html", page);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  // The starting count once the connection that found the server listening has gone: the
  // same count five samples in a row.
  std::size_t descriptors = server->open_descriptors();
  for (int same = 0, i = 0; same < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = server->open_descriptors();
    same = now == descriptors ? same + 1 : 0;
    descriptors = now;
  }
  ASSERT_EQ(ring_file_entries(server->pid()), 0u);

  for (std::size_t batch = 0; batch < kClients / kAtOnce; ++batch) {
    std::vector<Client> clients = connect_many(server->port(), kAtOnce);
    ASSERT_EQ(clients.size(), kAtOnce);
    for (Client& client : clients) {
      ASSERT_TRUE(client.send(request()));
    }
    for (std::size_t i = 0; i < clients.size(); i += 2) {
      clients[i].reset();
    }
  } // the others close here

  std::size_t open_now = server->open_descriptors();
  std::size_t entries_now = ring_file_entries(server->pid());
  for (int i = 0; i < 200 && (open_now != descriptors || entries_now != 0); ++i) {
    std::this_thread::sleep_for(50ms);
    open_now = server->open_descriptors();
    entries_now = ring_file_entries(server->pid());
  }
  EXPECT_EQ(open_now, descriptors);
  EXPECT_EQ(entries_now, 0u);
  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  EXPECT_TRUE(is_page_reply(client->read_reply(), page));
  EXPECT_EQ(server->standard_error(), "");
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

// Connections that never send a byte cost the server no buffer, like those idle after a reply:
// the room set aside to read the first request goes back once a read finds nothing there.
// Holding it until the first byte came would cost a few KiB of memory per silent connection.
TEST(Faults, SilentConnectionsHoldNoBuffers) {
  constexpr std::size_t kSilent = 2'000;
  // An idle connection costs well under 100 bytes (a few hundred under AddressSanitizer); a
  // buffer held for its first read, over 4 KiB. Under ThreadSanitizer the server's resident
  // size, and even its mapped size, move by more than that from run to run (shadow memory for
  // whatever a connection touched, the runtime's own mappings), so there the bound is not
  // checked: the plain and AddressSanitizer builds check it, and this build still checks that
  // every silent connection is accepted and later served.
  constexpr long kBytesPerConnection = 2'048;
  if (raise_open_files_limit(kSilent + 200) < kSilent + 200) {
    GTEST_SKIP() << "descriptor limit too low for " << kSilent << " connections";
  }
  TempDir dir;
  dir.write_file("zelbor.html", kSmallPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  // The connection that saw the server listening may still be open in it for a moment.
  auto settled = std::chrono::steady_clock::now() + 2s;
  std::size_t before_descriptors = server->open_descriptors();
  for (std::size_t now = 0; std::chrono::steady_clock::now() < settled; before_descriptors = now) {
    std::this_thread::sleep_for(20ms);
    now = server->open_descriptors();
    if (now == before_descriptors) {
      break;
    }
  }
  const long before = server->resident_bytes();

  std::vector<Client> silent = connect_many(server->port(), kSilent);
  ASSERT_EQ(silent.size(), kSilent) << std::strerror(errno);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server->open_descriptors() < before_descriptors + kSilent &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(server->open_descriptors(), before_descriptors + kSilent) << "not all accepted";
  if (!kThreadSanitizer) {
    const long held = server->resident_bytes() - before;
    EXPECT_LT(held, static_cast<long>(kSilent) * kBytesPerConnection)
        << held / static_cast<long>(kSilent) << " bytes per silent connection";
  }

  for (std::size_t i = 0; i < silent.size(); i += 400) {
    ASSERT_TRUE(silent[i].send(request()));
    EXPECT_TRUE(is_page_reply(silent[i].read_reply(), kSmallPage)) << "connection " << i;
  }
  EXPECT_EQ(server->standard_error(), "");
}

} // namespace
} // namespace zelbor::e2e
