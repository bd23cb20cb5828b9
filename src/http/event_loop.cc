// Sockets are registered once, edge-triggered for input and output, with the connection in
// epoll_event.data.ptr, so serving a request costs no epoll_ctl at all. The accept thread
// registers a new socket itself: epoll_ctl is safe to call from any thread, and it orders the
// connection's construction before the loop first sees it, so the hand-off needs no queue,
// lock or wake-up of its own. A connection that closes during a dispatch round is destroyed
// after the round.
#include "http/event_loop.h"

#include "http/connection.h"
#include "http/log.h"
#include "http/system_error.h"

#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace zelbor::http {
namespace {

constexpr int kMaxEvents = 256;

} // namespace

EventLoop::EventLoop(const ServeSettings& settings) : resources_(settings) {}

EventLoop::~EventLoop() {
  // Loops live as long as the process; this only runs if start() failed part-way.
  if (thread_.joinable()) {
    thread_.detach();
  }
}

Status EventLoop::start() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    return system_error("epoll_create1", errno);
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void EventLoop::adopt(int fd) {
  // Constructing a connection touches none of the loop's resources; the loop's thread is the
  // only one that uses it after registration.
  auto* connection = new (std::nothrow) Connection(resources_, fd);
  if (connection == nullptr) {
    ::close(fd);
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    delete connection; // closes the socket
  }
}

void EventLoop::run() {
  epoll_event events[kMaxEvents];
  std::vector<Connection*> finished;
  finished.reserve(kMaxEvents);
  while (true) {
    const int ready = ::epoll_wait(epoll_fd_, events, kMaxEvents, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      log::fatal(system_error("epoll_wait", errno).text);
    }
    resources_.date.refresh();
    for (int i = 0; i < ready; ++i) {
      auto* connection = static_cast<Connection*>(events[i].data.ptr);
      connection->on_ready(events[i].events);
      if (connection->finished()) {
        finished.push_back(connection);
      }
    }
    for (Connection* connection : finished) {
      delete connection;
    }
    finished.clear();
  }
}

} // namespace zelbor::http
