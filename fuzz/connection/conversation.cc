// The client's side of a connection fuzzer.
#include "fuzz/connection/conversation.h"

#include "fuzz/connection/page_fixture.h"
#include "fuzz/fuzz_target.h"

#include <cerrno>
#include <sys/socket.h>

namespace zelbor::fuzz::connection {

namespace {

// Writes a slice, letting the server run whenever the socket is full. False once the server's
// end is gone (it closed after a reply), when nothing more can be sent. With `then_fin` the
// client shuts down its sending side right after the slice, so that the FIN can arrive in the
// same event as the slice's last bytes.
bool send_slice(ServerSide& server, Client& client, std::string_view slice, bool then_fin) {
  while (!slice.empty()) {
    const ssize_t sent = ::send(client.fd, slice.data(), slice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      slice.remove_prefix(static_cast<std::size_t>(sent));
      server.client_sent();
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server's receive queue is full: it must read once it has been told, or once the
      // client has made room for its replies.
      ZELBOR_FUZZ_CHECK(server.turn(client));
      continue;
    }
    return false;
  }
  if (then_fin) {
    ::shutdown(client.fd, SHUT_WR);
    server.client_shut_down();
  }
  settle(server, client);
  return true;
}

} // namespace

bool drain(Client& client) {
  bool any = false;
  char chunk[65536];
  while (!client.eof) {
    const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      client.received.append(chunk, static_cast<std::size_t>(got));
      any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    client.eof = true; // end of stream, or the server's end has gone
    any = true;
  }
  return any;
}

SocketPair make_socket_pair(bool small_buffers) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    die("socketpair");
  }
  const int buffer_bytes = small_buffers ? 4096 : 1 << 20;
  for (const int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  return {fds[0], fds[1]};
}

void settle(ServerSide& server, Client& client) {
  for (int i = 0; i < kMaxPumps; ++i) {
    if (!server.turn(client)) {
      return;
    }
  }
  zelbor::fuzz::fail("the connection keeps writing without end", __FILE__, __LINE__);
}

void converse(ServerSide& server, Client& client, std::string_view input,
              const std::vector<std::size_t>& cuts, bool fin_with_last) {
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
    server.client_shut_down();
  }
  for (int i = 0; i < kMaxPumps && !(server.finished() && client.eof); ++i) {
    if (!server.turn(client)) {
      break;
    }
  }
  // Once the client has finished sending and read everything, the server closes.
  ZELBOR_FUZZ_CHECK(server.finished() && client.eof);
}

} // namespace zelbor::fuzz::connection
