// The server binary from the outside at start: the startup line, exit statuses, the fatal log
// line when the listener cannot be opened, and a port chosen by the system.
#include "e2e/support/server_process.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace zelbor::e2e {
namespace {

const std::string kUsage = std::string("Usage of ") + ZELBOR_BINARY +
                           ":\n  -port int\n    \tPort to listen on (default 8080)\n";

// "YYYY/MM/DD HH:MM:SS " for `when` shifted by `offset_seconds` east of GMT.
std::string log_stamp(std::time_t when, long offset_seconds) {
  const std::time_t shifted = when + offset_seconds;
  std::tm parts{};
  ::gmtime_r(&shifted, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &parts);
  return text;
}

// Checks that `log` is exactly one log line whose message ends in `message_end`.
void expect_one_log_line(const std::string& log, const std::string& message_end) {
  static const std::regex kLine("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]+\n");
  EXPECT_TRUE(std::regex_match(log, kLine)) << log;
  EXPECT_TRUE(log.size() > message_end.size() + 1 &&
              log.compare(log.size() - message_end.size() - 1, message_end.size(), message_end) ==
                  0)
      << log;
}

bool wait_for_output(const ServerProcess& server, const std::string& text) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (server.standard_output() == text) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The TCP ports on which process `pid` has listening sockets, found through the socket inodes
// of its descriptors: the server does not report a port that the system chose.
std::vector<int> listening_ports(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[128] = {};
      const std::string link = fd_dir + "/" + entry->d_name;
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
      if (text.rfind("socket:[", 0) == 0) {
        inodes.push_back(text.substr(8, text.size() - 9));
      }
    }
    ::closedir(dir);
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
        ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

TEST(Startup, ExitsWithoutServing) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string standard_output;
    std::string standard_error; // exact; empty: one log line ending in `log_end`
    std::string log_end;
  };
  const Case cases[] = {
      {{"--help"}, 0, "", kUsage, ""},
      {{"-h", "-bogus"}, 0, "", kUsage, ""},
      {{"-port=80", "-h"}, 0, "", kUsage, ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + kUsage, ""},
      {{"-port"}, 2, "", "flag needs an argument: -port\n" + kUsage, ""},
      {{"-port=-1"}, 1, "Server listening on port -1...\n", "", ""},
      {{"-port", "-1"}, 1, "Server listening on port -1...\n", "", ""},
      {{"-port=70000"}, 1, "Server listening on port 70000...\n", "", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    auto server = ServerProcess::start(dir.path(), {.arguments = c.arguments});
    EXPECT_EQ(server->wait_exit(), c.status);
    EXPECT_EQ(server->standard_output(), c.standard_output);
    if (c.standard_error.empty()) {
      expect_one_log_line(server->standard_error(), c.log_end);
    } else {
      EXPECT_EQ(server->standard_error(), c.standard_error);
    }
  }
}

TEST(Startup, PortInUseIsLoggedInLocalTimeAndExitsWithStatusOne) {
  TempDir dir;
  dir.write_file("zelbor.html", "first");
  auto first = ServerProcess::start(dir.path());
  ASSERT_GT(first->pid(), 0);
  const std::string port = std::to_string(first->port());

  // A zone 3h30 east of GMT with no file behind it, so the stamp shows local, not GMT, time.
  const std::time_t before = std::time(nullptr);
  auto second = ServerProcess::start(
      dir.path(), {.arguments = {"-port=" + port}, .environment = {"TZ=ZLB-03:30"}});
  EXPECT_EQ(second->wait_exit(), 1);
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(second->standard_output(), "Server listening on port " + port + "...\n");
  const std::string log = second->standard_error();
  expect_one_log_line(log, "address already in use");
  const std::string stamp = log.substr(0, 20);
  EXPECT_GE(stamp, log_stamp(before, 3 * 3600 + 1800)) << log;
  EXPECT_LE(stamp, log_stamp(after, 3 * 3600 + 1800)) << log;

  // The first server is unharmed.
  auto client = Client::connect(first->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  EXPECT_EQ(reply_body(client->read_reply()), "first");
}

TEST(Startup, PortZeroServesOnAPortTheSystemChose) {
  TempDir dir;
  dir.write_file("zelbor.html", "chosen");
  auto server = ServerProcess::start(dir.path(), {.arguments = {"-port=0"}});
  ASSERT_GT(server->pid(), 0);
  // Seen while the process still runs: the line does not wait in a buffer for exit.
  ASSERT_TRUE(wait_for_output(*server, "Server listening on port 0...\n"))
      << server->standard_output();

  std::vector<int> ports;
  for (int attempt = 0; attempt < 500 && ports.empty(); ++attempt) {
    ports = listening_ports(server->pid());
    if (ports.empty()) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    auto client = Client::connect(ports[0], ipv6);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(request()));
    EXPECT_EQ(reply_body(client->read_reply()), "chosen");
  }
  EXPECT_EQ(server->standard_error(), "");
  EXPECT_EQ(server->wait_exit(10ms), std::nullopt); // still serving
}

// A supervisor or a script that restarts the server at once must find the port free: the
// listening socket goes with the killed process, however its loops were waiting on it.
TEST(Startup, AServerStartedAgainRightAfterAKillBinds) {
  TempDir dir;
  dir.write_file("zelbor.html", "again");
  const int port = pick_free_port();
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto server =
        ServerProcess::start(dir.path(), {.arguments = {"-port=" + std::to_string(port)}});
    std::optional<Client> client;
    for (int attempt = 0; attempt < 500 && !client; ++attempt) {
      if (const std::optional<int> status = server->wait_exit(1ms)) {
        FAIL() << "exit status " << *status << ": " << server->standard_error();
      }
      client = Client::connect(port);
    }
    ASSERT_TRUE(client);
    // Served, so that every loop has gone back to waiting for connections when it is killed.
    ASSERT_TRUE(client->send(request()));
    ASSERT_EQ(reply_body(client->read_reply()), "again");
    server->kill_now();
  }
}

} // namespace
} // namespace zelbor::e2e
