// The connection fuzzer's server side, driven as an edge-triggered epoll loop drives it over TCP.
#pragma once

#include "http/loop_resources.h"
#include "server/epoll_connection.h"

#include <cstdint>
#include <string>

namespace zelbor::fuzz::connection {

constexpr int kMaxPumps = 10000;

// The connection is driven as an edge-triggered epoll loop drives it over TCP, with the edges
// modelled here rather than taken from the socket pair's own epoll, whose wake-ups are more
// generous than TCP's: EPOLLIN when the client sent bytes, EPOLLIN | EPOLLRDHUP with its FIN
// (in the same event as the last bytes when they have not been delivered yet); EPOLLOUT only
// after the socket was full and the client then made room, or when the client has taken the
// last byte after the server shut down its side (TCP's acknowledgement of the server's FIN).
// Optionally every receive of the server's gets less than it asked for although more is
// queued. A connection that waits for an event that can no longer come has stalled, and the
// checks of settle() and of the client driver catch that.

struct Client {
  int fd = -1;
  std::string received;
  bool eof = false;
};

struct Server {
  http::LoopResources& resources;
  server::EpollConnection& connection;
  int fd;
  bool finished = false;
  std::uint32_t pending = 0; // edges not delivered yet
  bool full = false;         // the socket had no room when the server last ran
  bool fin_acknowledged = false;
};

// Takes the connection's outcome: whether it asked to run again, whether it has finished, and
// whether its socket was left full.
void handle(Server& server, server::EpollConnection::Outcome outcome);

// Delivers the pending edges, then the connection's next slice of work if it asked for one,
// then lets the client read. False when nothing happened, so that nothing will happen until
// the client acts.
bool turn(Server& server, Client& client);

// Runs turns until one finds nothing to do; fails the input if the connection never stops.
void settle(Server& server, Client& client);

} // namespace zelbor::fuzz::connection
