// Drives one connection of the connection fuzzer from the client's side.
#include "fuzz/epoll_connection/client_driver.h"

#include "base/unique_fd.h"
#include "fuzz/epoll_connection/modelled_tcp.h"
#include "fuzz/epoll_connection/page_fixture.h"
#include "fuzz/epoll_connection/short_receives.h"
#include "fuzz/fuzz_target.h"
#include "server/epoll_connection.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace zelbor::fuzz::connection {

namespace {

// Writes a slice, letting the server run whenever the socket is full. False once the server's
// end is gone (it closed after a reply), when nothing more can be sent. With `then_fin` the
// client shuts down its sending side right after the slice, so that the FIN can arrive in the
// same event as the slice's last bytes.
bool send_slice(Server& server, Client& client, std::string_view slice, bool then_fin) {
  while (!slice.empty()) {
    const ssize_t sent = ::send(client.fd, slice.data(), slice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      slice.remove_prefix(static_cast<std::size_t>(sent));
      server.pending |= EPOLLIN;
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server's receive queue is full: it must read once it has been told, or once the
      // client has made room for its replies.
      ZELBOR_FUZZ_CHECK(turn(server, client));
      continue;
    }
    return false;
  }
  if (then_fin) {
    ::shutdown(client.fd, SHUT_WR);
    server.pending |= EPOLLIN | EPOLLRDHUP;
  }
  settle(server, client);
  return true;
}

} // namespace

std::string serve(const http::ServeSettings& settings, std::string_view input,
                  const std::vector<std::size_t>& cuts, bool small_buffers, bool fin_with_last,
                  bool short_reads) {
  http::LoopResources resources(settings);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    die("socketpair");
  }
  const int buffer_bytes = small_buffers ? 4096 : 1 << 20;
  for (const int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  Client client;
  client.fd = fds[1];
  {
    const int server_fd = fds[0];
    short_reads_fd = short_reads ? server_fd : -1;
    server::EpollConnection connection(resources, zelbor::UniqueFd(server_fd));
    Server server{resources, connection, server_fd};
    handle(server, connection.start());
    std::size_t begin = 0;
    bool fin_sent = false;
    for (const std::size_t end : cuts) {
      fin_sent = fin_with_last && end == cuts.back();
      if (!send_slice(server, client, input.substr(begin, end - begin), fin_sent)) {
        break;
      }
      begin = end;
    }
    if (!fin_sent) {
      ::shutdown(client.fd, SHUT_WR);
      server.pending |= EPOLLIN | EPOLLRDHUP;
    }
    for (int i = 0; i < kMaxPumps && !(server.finished && client.eof); ++i) {
      if (!turn(server, client)) {
        break;
      }
    }
    // Once the client has finished sending and read everything, the server closes.
    ZELBOR_FUZZ_CHECK(server.finished && client.eof);
    short_reads_fd = -1;
  }
  ::close(client.fd);
  return std::move(client.received);
}
} // namespace zelbor::fuzz::connection
