// Sockets are registered once, edge-triggered for input and output, with the connection in
// epoll_event.data.ptr, so serving a request costs no epoll_ctl at all. The listening socket
// is registered level-triggered with EPOLLEXCLUSIVE in every loop, so one new connection wakes
// one idle loop rather than all of them. A connection that used up its slice of work is resumed
// after every other event of the turn, and one that closed is destroyed at the turn's end,
// after the last use of its pointer.
#include "server/epoll_loop.h"

#include "base/log.h"
#include "base/system_error.h"
#include "server/accept_one.h"
#include "server/coarse_clock.h"
#include "server/housekeeping.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace zelbor::server {
namespace {

constexpr int kMaxEvents = 256;
// Connections accepted per turn. A loop within its share takes many, so that a burst of
// thousands is accepted in a few turns rather than waiting behind the serving of those already
// accepted. One over its share takes one: the listener's readiness may have woken only this
// loop, and the others, asleep, would not take the connection; the level-triggered listener
// brings it back next turn.
constexpr std::size_t kAcceptsPerTurn = 64;
constexpr std::size_t kAcceptsPerTurnOverShare = 1;

// Tags in epoll_event.data.ptr for the two descriptors that are not connections.
char listener_tag;
char stop_tag;

} // namespace

EpollLoop::EpollLoop(const LoopShared& shared)
    : shared_(shared), resources_(shared.settings, shared.process) {}

EpollLoop::~EpollLoop() {
  if (thread_.joinable()) {
    thread_.join(); // the server has signalled the shared stop event
  }
}

Status EpollLoop::set_up() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) {
    return system_error("epoll_create1", errno);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &stop_tag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared_.stop_fd, &event) != 0) {
    return system_error("epoll_ctl", errno);
  }
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listener_tag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared_.listener_fd, &event) != 0) {
    return system_error("epoll_ctl", errno);
  }
  accepting_ = true;
  balance_place_ = shared_.balance.join(-1); // woken by the listener alone
  if (shared_.descriptor_locks != nullptr) {
    return pages_.set_up(*shared_.descriptor_locks, balance_place_, epoll_.get());
  }
  return {};
}

Status EpollLoop::start() {
  thread_ = std::thread([this] { run(); });
  return {};
}

void EpollLoop::run() {
  epoll_event events[kMaxEvents];
  bool stopping = false;
  while (!stopping) {
    const int ready = ::epoll_wait(epoll_.get(), events, kMaxEvents, wait_timeout_ms(Clock::now()));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      log::fatal(system_error("epoll_wait", errno).text);
    }
    resources_.date.refresh(coarse_seconds());
    bool listener_ready = false;
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listener_tag) {
        listener_ready = true; // accepted after the connections that have news are served
      } else if (tag == &stop_tag) {
        stopping = true;
      } else {
        auto& connection = *static_cast<EpollConnection*>(tag);
        handle(connection, connection.on_events(events[i].events, &pages_));
      }
    }
    if (listener_ready && accepting_) {
      accept_connections();
    }
    const Clock::time_point now = Clock::now();
    resume_accepting(now);
    resume_queued();
    destroy_retired();
    keep_house(now);
  }
}

int EpollLoop::wait_timeout_ms(Clock::time_point now) const {
  if (roster_.has_queued()) {
    return 0;
  }
  Clock::time_point wake_at = Clock::time_point::max();
  if (!accepting_ && !listener_failed_) {
    wake_at = accept_again_at_;
  }
  if (housekeeping_at_ != Clock::time_point{}) {
    wake_at = std::min(wake_at, housekeeping_at_);
  }
  if (wake_at == Clock::time_point::max()) {
    return -1;
  }
  if (wake_at <= now) {
    return 0;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
  return static_cast<int>(left.count());
}

void EpollLoop::keep_house(Clock::time_point now) {
  if (housekeeping_at_ != Clock::time_point{} && now >= housekeeping_at_) {
    give_back_unused(resources_, connections_.release_empty_chunks());
    housekeeping_at_ = Clock::time_point{};
  }
  if (housekeeping_at_ == Clock::time_point{} &&
      (resources_.holds_spares() || connections_.holds_empty_chunks())) {
    housekeeping_at_ = now + kHousekeepingInterval;
  }
}

void EpollLoop::accept_connections() {
  if (!follow(before_burst(shared_))) {
    return;
  }
  const std::size_t attempts =
      shared_.balance.over_share(balance_place_) ? kAcceptsPerTurnOverShare : kAcceptsPerTurn;
  // Adopted once the burst's lock is released: serving a connection may open the page, which
  // takes the lock again (server/descriptor_reserve.h).
  int accepted[kAcceptsPerTurn];
  std::size_t count = 0;
  AcceptBurstEnd end{};
  {
    std::unique_lock<std::mutex> burst;
    if (shared_.descriptor_locks != nullptr) {
      burst = std::unique_lock<std::mutex>(shared_.descriptor_locks->of(balance_place_));
    }
    end = accept_burst(
        shared_, SOCK_NONBLOCK | SOCK_CLOEXEC, attempts, [] { return true; },
        [&accepted, &count](int fd) { accepted[count++] = fd; });
  }
  for (std::size_t i = 0; i < count; ++i) {
    adopt(UniqueFd(accepted[i]));
  }
  follow(after_burst(shared_, end));
}

// True when accepting goes on; otherwise the listener leaves the epoll set for the pause, or
// for good.
bool EpollLoop::follow(ListenerNext next) {
  switch (next.kind) {
  case ListenerNext::Kind::accept:
    return true;
  case ListenerNext::Kind::pause:
    stop_accepting(Clock::now() + next.delay);
    return false;
  case ListenerNext::Kind::stop:
    listener_failed_ = true;
    stop_accepting(Clock::time_point::max());
    return false;
  }
  return false;
}

void EpollLoop::stop_accepting(Clock::time_point until) {
  // The listener is level-triggered: while it is not to be accepted from it must leave the
  // epoll set, or every wait would return at once.
  if (accepting_) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, shared_.listener_fd, nullptr);
    accepting_ = false;
  }
  accept_again_at_ = until;
}

void EpollLoop::resume_accepting(Clock::time_point now) {
  if (accepting_ || listener_failed_ || now < accept_again_at_) {
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &listener_tag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared_.listener_fd, &event) == 0) {
    accepting_ = true;
    accept_again_at_ = Clock::time_point{};
  }
}

void EpollLoop::adopt(UniqueFd socket) {
  EpollConnection* connection = connections_.create(resources_, std::move(socket));
  if (connection == nullptr) {
    return; // no memory for it: the socket closes, without a reply
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->fd(), &event) != 0) {
    connections_.destroy(connection);
    return;
  }
  shared_.balance.opened(balance_place_);
  handle(*connection, connection->start(&pages_));
}

void EpollLoop::handle(EpollConnection& connection, EpollConnection::Outcome outcome) {
  if (roster_.apply(connection, outcome)) {
    shared_.balance.closed(balance_place_);
  }
}

void EpollLoop::resume_queued() {
  roster_.resume_queued(
      [this](EpollConnection& connection) { handle(connection, connection.resume(&pages_)); });
}

// Destroyed at the turn's end, after the last use of their pointers: nothing of theirs is in
// flight once their sockets are closed.
void EpollLoop::destroy_retired() {
  roster_.reclaim([](const EpollConnection&) { return true; },
                  [this](EpollConnection* connection) { connections_.destroy(connection); });
}

} // namespace zelbor::server
