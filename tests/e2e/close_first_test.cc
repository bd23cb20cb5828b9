// The side that announces the close closes first (RFC 9112, section 9.6): when a reply says
// "Connection: close", the server's FIN must reach the client with the end of the reply, so that
// a client that closes as soon as it has the whole reply (by its Content-Length) finds the
// connection already closed by the server. The TIME_WAIT state then stays with the server; if
// the client closed first, a client that opens a connection per request would pile up
// TIME_WAIT entries on its side and run short of ephemeral ports.
#include "e2e/support/server_process.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace zelbor::e2e {
namespace {

constexpr int kConnections = 200;

struct ClosedFirstCount {
  int server_side = 0; // local port is the server's: the server closed first
  int client_side = 0; // remote port is the server's: the client closed first
};

// Sockets of /proc/net/tcp and tcp6 involving `port` in the states of the side that sent its FIN
// first: FIN_WAIT1 (04), FIN_WAIT2 (05), TIME_WAIT (06) and CLOSING (0B). TIME_WAIT is where
// they end; the others count too, so that a socket on its way there is not missed.
ClosedFirstCount count_closed_first(int port) {
  ClosedFirstCount count;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line); // the column names
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "04" && state != "05" && state != "06" && state != "0B") {
        continue;
      }
      const auto port_of = [](const std::string& address) {
        return static_cast<int>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
      };
      if (port_of(local) == port) {
        ++count.server_side;
      } else if (port_of(remote) == port) {
        ++count.client_side;
      }
    }
  }
  return count;
}

TEST(CloseFirst, AServerThatAnnouncesTheCloseKeepsTheTimeWaitState) {
  TempDir dir;
  dir.write_file("zelbor.html", std::string(1024, 'x'));
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->port(), 0);
  for (const char* extra : {"Connection: close\r\n", ""}) {
    SCOPED_TRACE(*extra == '\0' ? "HTTP/1.0" : "Connection: close");
    const ClosedFirstCount before = count_closed_first(server->port());
    for (int i = 0; i < kConnections; ++i) {
      auto client = Client::connect(server->port());
      ASSERT_TRUE(client.has_value());
      // Both requests end the connection after their reply: one asks for it, the other is
      // HTTP/1.0 without keep-alive. The client closes as soon as it has the reply whole.
      ASSERT_TRUE(client->send(*extra == '\0' ? request("GET", "/", "", "HTTP/1.0")
                                              : request("GET", "/", extra)));
      const std::string reply = client->read_reply();
      ASSERT_EQ(reply_body(reply).size(), 1024U) << reply;
    }
    const ClosedFirstCount after = count_closed_first(server->port());
    const int server_side = after.server_side - before.server_side;
    const int client_side = after.client_side - before.client_side;
    // Almost all of them: a client may see the reply before the FIN only when the kernel
    // splits them, which a 1 KiB reply on loopback does not need.
    EXPECT_GE(server_side, kConnections * 9 / 10) << "client side: " << client_side;
    EXPECT_LE(client_side, kConnections / 10) << "server side: " << server_side;
  }
}

} // namespace
} // namespace zelbor::e2e
