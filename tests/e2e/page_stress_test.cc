// The built server's page under stress: replaced while it is read, and far larger than any
// buffer. Every wait is bounded and sizes are chosen so that the set also runs quickly under the
// sanitizers.
#include "e2e/support/fault_helpers.h"
#include "e2e/support/server_process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelbor::e2e {
namespace {

// Waits for the clients, then stops the thread that keeps replacing the page.
void finish(std::vector<std::thread>& clients, std::atomic<bool>& stop, std::thread& swapper) {
  for (std::thread& client : clients) {
    client.join();
  }
  stop.store(true);
  swapper.join();
}

// No client saw a reply that was neither version of the page (nor the 500 where allowed); the
// first wrong reply of each client that saw one is shown.
void expect_no_wrong_reply(const std::atomic<int>& wrong,
                           const std::vector<std::string>& first_wrong) {
  std::string wrong_reply;
  for (const std::string& reply : first_wrong) {
    wrong_reply += reply;
  }
  EXPECT_EQ(wrong.load(), 0) << "first wrong reply (" << wrong_reply.size()
                             << " bytes): " << wrong_reply.substr(0, 300);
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
  finish(clients, stop, swapper);
  expect_no_wrong_reply(wrong, first_wrong);
  EXPECT_EQ(seen[0].load() + seen[1].load(), kClients * kRequestsEach);
  // Both versions were served, or the test proved nothing.
  EXPECT_GT(seen[0].load(), 0);
  EXPECT_GT(seen[1].load(), 0);
  EXPECT_GT(swaps.load(), 1);
  EXPECT_EQ(server->standard_error(), "");
}

// While a thread keeps replacing the page with one of two versions larger than a first read
// buffer, and deleting it in between, clients that pipeline their requests (so that many reads
// are in flight at once, and grow their buffers part-way) each get a whole version or the 500.
TEST(Faults, PageReplacedOrDeletedWhileReadsAreInFlightGivesOneVersionOrThe500) {
  TempDir dir;
  const std::string versions[2] = {patterned_page(20 * 1024), std::string(70 * 1024, 'b')};
  dir.write_file("zelbor.html", versions[0]);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string temporary = dir.file("zelbor.html.new");
    const std::string target = dir.file("zelbor.html");
    for (int i = 0; i < 1'000'000 && !stop.load(); ++i) {
      if (i % 3 == 2) {
        std::remove(target.c_str());
        continue;
      }
      dir.write_file("zelbor.html.new", versions[i % 3]);
      if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        break;
      }
    }
  });

  constexpr int kClients = 8;
  constexpr int kRounds = 40;
  constexpr int kPipelined = 4;
  std::atomic<int> seen[3] = {0, 0, 0}; // each version, and the 500
  std::atomic<int> wrong{0};
  std::vector<std::string> first_wrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = Client::connect(server->port());
      std::string requests;
      for (int i = 0; i < kPipelined; ++i) {
        requests += request();
      }
      for (int round = 0; client && round < kRounds; ++round) {
        if (!client->send(requests)) {
          break;
        }
        for (int i = 0; i < kPipelined; ++i) {
          const std::string reply = client->read_reply();
          const std::string body = reply_body(reply);
          const bool is_page = reply.rfind("HTTP/1.1 418 I'm a teapot\r\n", 0) == 0;
          if (is_page && (body == versions[0] || body == versions[1])) {
            seen[body == versions[0] ? 0 : 1].fetch_add(1);
          } else if (reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0) == 0 &&
                     body == "Internal Server Error: Could not read HTML file\n") {
            seen[2].fetch_add(1);
          } else {
            if (wrong.fetch_add(1) == 0) {
              first_wrong[static_cast<std::size_t>(c)] = reply;
            }
            return;
          }
        }
      }
    });
  }
  finish(clients, stop, swapper);
  expect_no_wrong_reply(wrong, first_wrong);
  EXPECT_EQ(seen[0].load() + seen[1].load() + seen[2].load(), kClients * kRounds * kPipelined);
  EXPECT_GT(seen[0].load() + seen[1].load(), 0);
  // Every 500 has its log line, and nothing else is logged.
  ASSERT_TRUE(server->wait_for_log_lines(static_cast<std::size_t>(seen[2].load())));
  const std::string log = server->standard_error();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), seen[2].load());
  EXPECT_EQ(log.find("Error reading HTML file: open zelbor.html: no such file or directory\n") ==
                std::string::npos,
            seen[2].load() == 0)
      << log.substr(0, 300);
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

} // namespace
} // namespace zelbor::e2e
