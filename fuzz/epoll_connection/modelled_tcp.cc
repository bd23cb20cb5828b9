// TCP's readiness edges, modelled over a socket pair, delivered to the connection.
#include "fuzz/epoll_connection/modelled_tcp.h"

#include "fuzz/connection/socket_state.h"

#include <ctime>
#include <sys/epoll.h>
#include <utility>

namespace zelbor::fuzz::connection {

void EpollSide::handle(server::EpollConnection::Outcome outcome) {
  connection_.queued = outcome == server::EpollConnection::Outcome::resume;
  finished_ = outcome == server::EpollConnection::Outcome::finished;
  // Sampled after each run of the server, because only a socket left full here can earn an
  // EPOLLOUT edge in turn().
  full_ = !finished_ && !has_room(fd_);
}

bool EpollSide::turn(Client& client) {
  bool happened = false;
  if (!finished_ && pending_ != 0) {
    // Edges gathered since the last turn go out as one event: client_sent() then
    // client_shut_down() arrives as a single EPOLLIN | EPOLLRDHUP.
    const std::uint32_t events = std::exchange(pending_, 0U);
    resources_.date.refresh(std::time(nullptr));
    handle(connection_.on_events(events));
    happened = true;
  }
  if (!finished_ && connection_.queued) {
    connection_.queued = false;
    handle(connection_.resume());
    happened = true;
  }
  if (drain(client)) {
    happened = true;
    if (!finished_ && full_ && has_room(fd_)) {
      // Clearing the flag gives one edge per full spell; it is delivered on the next turn.
      full_ = false;
      pending_ |= EPOLLOUT;
    }
    // Raised at most once per connection, as fin_acknowledged_ is never reset.
    if (!finished_ && client.eof && !fin_acknowledged_ && unread_by_client(fd_) == 0) {
      fin_acknowledged_ = true;
      pending_ |= EPOLLOUT;
    }
  }
  return happened;
}

} // namespace zelbor::fuzz::connection
