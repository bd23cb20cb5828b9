// The epoll connection fuzzer's server side, driven as an edge-triggered epoll loop drives it
// over TCP.
#pragma once

#include "fuzz/connection/conversation.h"
#include "http/loop_resources.h"
#include "server/epoll_connection.h"

#include <cstdint>
#include <sys/epoll.h>

namespace zelbor::fuzz::connection {

// The connection is driven as an edge-triggered epoll loop drives it over TCP, with the edges
// modelled here rather than taken from the socket pair's own epoll, whose wake-ups are more
// generous than TCP's: EPOLLIN when the client sent bytes, EPOLLIN | EPOLLRDHUP with its FIN
// (in the same event as the last bytes when they have not been delivered yet); EPOLLOUT only
// after the socket was full and the client then made room, or when the client has taken the
// last byte after the server shut down its side (TCP's acknowledgement of the server's FIN).
// Optionally every receive of the server's gets less than it asked for although more is
// queued. A connection that waits for an event that can no longer come has stalled, and the
// checks of settle() and of converse() catch that.
class EpollSide final : public ServerSide {
public:
  EpollSide(http::LoopResources& resources, server::EpollConnection& connection, int fd)
      : resources_(resources), connection_(connection), fd_(fd) {}

  void start() { handle(connection_.start()); }
  void client_sent() override { pending_ |= EPOLLIN; }
  void client_shut_down() override { pending_ |= EPOLLIN | EPOLLRDHUP; }
  bool turn(Client& client) override;
  bool finished() const override { return finished_; }

private:
  // Takes the connection's outcome: whether it asked to run again, whether it has finished,
  // and whether its socket was left full.
  void handle(server::EpollConnection::Outcome outcome);

  http::LoopResources& resources_;
  server::EpollConnection& connection_;
  int fd_;
  bool finished_ = false;
  std::uint32_t pending_ = 0; // edges not delivered yet
  bool full_ = false;         // the socket had no room when the server last ran
  bool fin_acknowledged_ = false;
};

} // namespace zelbor::fuzz::connection
