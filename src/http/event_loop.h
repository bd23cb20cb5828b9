// One epoll loop on its own thread, owning the connections handed to it. The accept thread
// talks to a loop only through adopt(): a locked inbox of descriptors and an eventfd wake-up.
#pragma once

#include "http/result.h"
#include "http/serve_settings.h"

#include <mutex>
#include <thread>
#include <vector>

namespace zelbor::http {

class EventLoop {
public:
  explicit EventLoop(const ServeSettings& settings);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Creates the epoll instance and the wake-up descriptor and starts the loop's thread.
  Status start();
  // Hands a connected non-blocking socket to the loop; callable from any thread.
  void adopt(int fd);

private:
  void run();
  void take_new_connections();

  LoopResources resources_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex inbox_mutex_;
  std::vector<int> inbox_;    // guarded by inbox_mutex_
  bool wake_pending_ = false; // guarded by inbox_mutex_
  std::thread thread_;
};

} // namespace zelbor::http
