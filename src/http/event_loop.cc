// Sockets are registered once, edge-triggered for input and output, with the connection in
// epoll_event.data.ptr, so serving a request costs no epoll_ctl at all. A connection that
// closes during a dispatch round is destroyed after the round.
#include "http/event_loop.h"

#include "http/connection.h"
#include "http/log.h"
#include "http/system_error.h"

#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    return system_error("eventfd", errno);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr; // the wake-up descriptor
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    return system_error("epoll_ctl", errno);
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void EventLoop::adopt(int fd) {
  bool wake = false;
  {
    const std::lock_guard lock(inbox_mutex_);
    inbox_.push_back(fd);
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void EventLoop::take_new_connections() {
  std::uint64_t count = 0;
  while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<int> fds;
  {
    const std::lock_guard lock(inbox_mutex_);
    fds.swap(inbox_);
    wake_pending_ = false;
  }
  for (const int fd : fds) {
    auto* connection = new (std::nothrow) Connection(resources_, fd);
    if (connection == nullptr) {
      ::close(fd);
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = connection;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      delete connection; // closes the socket
    }
  }
  // Hand the emptied vector back so the inbox keeps its capacity.
  fds.clear();
  const std::lock_guard lock(inbox_mutex_);
  if (inbox_.empty()) {
    inbox_.swap(fds);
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
      if (connection == nullptr) {
        take_new_connections();
        continue;
      }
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
