// TCP's readiness edges, modelled over a socket pair, delivered to the connection.
#include "fuzz/epoll_connection/modelled_tcp.h"

#include "fuzz/fuzz_target.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <utility>

namespace zelbor::fuzz::connection {

namespace {

// Reads whatever the server has written so far; returns whether anything came.
bool drain(Client& client) {
  // Turns true when bytes arrived or when end of stream was reached just now. Since eof ends the
  // loop for good, a closed stream counts as news only once.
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

// SIOCOUTQ tells what fd has sent and its peer has not read. turn() only compares the result with
// zero, and a failed ioctl counts as nothing unread.
int unread_by_client(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// The zero timeout makes this a question about the present moment; it never waits for room.
bool has_room(int fd) {
  pollfd poll_fd{fd, POLLOUT, 0};
  return ::poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & POLLOUT) != 0;
}

} // namespace

void handle(Server& server, server::EpollConnection::Outcome outcome) {
  server.connection.queued = outcome == server::EpollConnection::Outcome::resume;
  server.finished = outcome == server::EpollConnection::Outcome::finished;
  // Uses the value of finished set on the line before, so a finished connection's socket is not
  // polled.
  server.full = !server.finished && !has_room(server.fd);
}

bool turn(Server& server, Client& client) {
  bool happened = false;
  if (!server.finished && server.pending != 0) {
    // Emptied before delivery, so each edge is reported once, as edge-triggered epoll does.
    const std::uint32_t events = std::exchange(server.pending, 0U);
    server.resources.date.refresh(std::time(nullptr));
    handle(server, server.connection.on_events(events));
    happened = true;
  }
  // Tested after the events, so a connection that answers on_events() with resume gets its next
  // slice in the same turn.
  if (!server.finished && server.connection.queued) {
    server.connection.queued = false;
    handle(server, server.connection.resume());
    happened = true;
  }
  if (drain(client)) {
    happened = true;
    if (!server.finished && server.full && has_room(server.fd)) {
      // Clearing full limits this to one EPOLLOUT for each change from full to having room.
      server.full = false;
      server.pending |= EPOLLOUT;
    }
    if (!server.finished && client.eof && !server.fin_acknowledged &&
        unread_by_client(server.fd) == 0) {
      server.fin_acknowledged = true;
      server.pending |= EPOLLOUT;
    }
  }
  return happened;
}

void settle(Server& server, Client& client) {
  for (int i = 0; i < kMaxPumps; ++i) {
    if (!turn(server, client)) {
      return;
    }
  }
  zelbor::fuzz::fail("the connection keeps writing without end", __FILE__, __LINE__);
}
} // namespace zelbor::fuzz::connection
