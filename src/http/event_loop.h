// One epoll loop on its own thread, owning the connections handed to it. The accept thread
// hands a connection over by registering it with the loop's epoll instance; from then on only
// the loop's thread touches it.
#pragma once

#include "http/result.h"
#include "http/serve_settings.h"

#include <thread>

namespace zelbor::http {

class EventLoop {
public:
  explicit EventLoop(const ServeSettings& settings);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Creates the epoll instance and starts the loop's thread.
  Status start();
  // Hands a connected non-blocking socket to the loop; called from the accept thread.
  void adopt(int fd);

private:
  void run();

  LoopResources resources_;
  int epoll_fd_ = -1;
  std::thread thread_;
};

} // namespace zelbor::http
