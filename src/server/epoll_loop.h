// One epoll loop on its own thread. It accepts connections for itself from the one listening
// socket it shares with the other loops, owns them outright, and serves them; only the accept
// back-off and the log are shared.
#pragma once

#include "base/object_pool.h"
#include "base/unique_fd.h"
#include "server/accept_one.h"
#include "server/connection_roster.h"
#include "server/epoll_connection.h"
#include "server/loop_shared.h"

#include <thread>

namespace zelbor::server {

using http::LoopResources;

class EpollLoop final : public ServingLoop {
public:
  explicit EpollLoop(const LoopShared& shared);
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;
  // Waits for the loop's thread, which the shared stop event ends; its connections close with
  // it.
  ~EpollLoop() override;

  // Creates the epoll instance and registers the listener with it.
  Status set_up();
  // Starts the loop's thread, which accepts and serves.
  Status start() override;

private:
  using Clock = AcceptBackoff::Clock;

  void run();
  int wait_timeout_ms(Clock::time_point now) const;
  void accept_connections();
  bool follow(ListenerNext next);
  void adopt(UniqueFd socket);
  void handle(EpollConnection& connection, EpollConnection::Outcome outcome);
  void resume_queued();
  void destroy_retired();
  void stop_accepting(Clock::time_point until);
  void resume_accepting(Clock::time_point now);
  void keep_house(Clock::time_point now);

  LoopShared shared_;
  LoopResources resources_;
  UniqueFd epoll_;
  PageReader pages_; // after epoll_, whose duplicate it holds in reserve
  std::size_t balance_place_ = 0;
  bool accepting_ = false;
  bool listener_failed_ = false;        // an accept error ended serving: the listener stays out
  Clock::time_point accept_again_at_{}; // while not accepting, when to look again
  Clock::time_point housekeeping_at_{}; // the next housekeeping, while the loop keeps spares
  ObjectPool<EpollConnection> connections_;
  ConnectionRoster<EpollConnection> roster_;
  std::thread thread_;
};

} // namespace zelbor::server
