// The side that announces the close closes first (RFC 9112, section 9.6): when a reply says
// "Connection: close", the server's FIN must reach the client with the end of the reply, so that
// a client that closes as soon as it has the whole reply (by its Content-Length) finds the
// connection already closed by the server. The TIME_WAIT state then stays with the server; if
// the client closed first, a client that opens a connection per request would pile up
// TIME_WAIT entries on its side and run short of ephemeral ports.
#include "e2e/support/server_process.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>

namespace zelbor::e2e {
namespace {

constexpr int kConnections = 200;

struct ClosedFirstCount {
  int server_side = 0; // the server closed first
  int client_side = 0; // the client closed first
};

// The port a client's socket was given.
int local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Looks the connections between `server_port` and each of `client_ports` up in /proc/net/tcp
// and tcp6, in the states of the side that sent its FIN first: FIN_WAIT1 (04), FIN_WAIT2 (05),
// TIME_WAIT (06) and CLOSING (0B). TIME_WAIT is where they end; the others count too, so that a
// socket on its way there is not missed. Only this test's connections count: on loopback a new
// connection from the same client port takes over the server's TIME_WAIT entry of an old one.
ClosedFirstCount count_closed_first(int server_port, const std::set<int>& client_ports) {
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
      if (port_of(local) == server_port && client_ports.contains(port_of(remote))) {
        ++count.server_side;
      } else if (port_of(remote) == server_port && client_ports.contains(port_of(local))) {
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
    std::set<int> client_ports;
    for (int i = 0; i < kConnections; ++i) {
      auto client = Client::connect(server->port());
      ASSERT_TRUE(client.has_value());
      client_ports.insert(local_port(client->fd()));
      // Both requests end the connection after their reply: one asks for it, the other is
      // HTTP/1.0 without keep-alive. The client closes as soon as it has the reply whole.
      ASSERT_TRUE(client->send(*extra == '\0' ? request("GET", "/", "", "HTTP/1.0")
                                              : request("GET", "/", extra)));
      const std::string reply = client->read_reply();
      ASSERT_EQ(reply_body(reply).size(), 1024U) << reply;
    }
    const ClosedFirstCount count = count_closed_first(server->port(), client_ports);
    const int server_side = count.server_side;
    const int client_side = count.client_side;
    const int connections = static_cast<int>(client_ports.size());
    // Almost all of them: a client may see the reply before the FIN only when the kernel
    // splits them, which a 1 KiB reply on loopback does not need.
    EXPECT_GE(server_side, connections * 9 / 10) << "client side: " << client_side;
    EXPECT_LE(client_side, connections / 10) << "server side: " << server_side;
  }
}

} // namespace
} // namespace zelbor::e2e
