#include "server/server.h"

#include "base/system_error.h"
#include "server/cgroup_cpu_limit.h"
#include "server/epoll_loop.h"
#ifdef ZELBOR_HAVE_LIBURING
#include "server/uring_loop.h"
#endif

#include <cerrno>
#include <cstdint>
#include <optional>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace zelbor::server {
namespace {

std::size_t affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// One loop per CPU the process may run on and has time for: loops beyond the CPU quota of its
// cgroups would spend the quota early in each period and then all wait, throttled, for the next
// one, with the connections they hold.
std::size_t usable_cpu_count() {
  const std::size_t cpus = affinity_cpu_count();
  const std::optional<std::uint64_t> quota = cgroup_cpu_limit("/");
  return quota && *quota < cpus ? static_cast<std::size_t>(*quota) : cpus;
}

// Starts loops that are all set up: none accepts before every one holds its descriptors, or a
// flood of connections taken by the first could leave none for the next one's setup.
template <class Loop>
Status start_all(std::vector<std::unique_ptr<Loop>> loops,
                 std::vector<std::unique_ptr<ServingLoop>>& started) {
  for (std::unique_ptr<Loop>& loop : loops) {
    if (Status running = loop->start(); !running) {
      return running;
    }
    started.push_back(std::move(loop));
  }
  return {};
}

} // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  settings_.handler = options_.handler;
  settings_.max_header_bytes = options_.max_header_bytes;
}

Server::~Server() {
  if (stop_) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  loops_.clear(); // joined before the listener and the shared state they use go
}

Status Server::listen_and_serve() {
  std::int64_t port = 0;
  if (!parse_listen_address(options_.address, port)) {
    return Error{"listen tcp " + options_.address + ": invalid address", EINVAL};
  }
  Result<Listener> opened = open_listener(options_.address, port);
  if (!opened) {
    return opened.error();
  }
  listener_.emplace(std::move(opened).value());
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) {
    return system_error("eventfd", errno);
  }
  const std::size_t loop_count = usable_cpu_count();
  process_.loops = loop_count;
  // io_uring where the kernel allows it; epoll, chosen silently, where it does not (no kernel
  // support, disabled by sysctl, refused by a seccomp filter, a feature missing).
  if (!start_uring_loops(loop_count)) {
    loops_.clear();
    descriptor_locks_.emplace(loop_count);
    if (Status started = start_loops<EpollLoop>(loop_count, -1, &*descriptor_locks_); !started) {
      return started;
    }
  }
  return failure_.wait();
}

// Loops of one kind share a balance of their own: io_uring loops that could not all be set up
// leave their places taken in theirs.
template <class Loop>
Status Server::start_loops(std::size_t count, int listener_watch_fd,
                           DescriptorLocks* descriptor_locks) {
  balance_.emplace(count);
  const LoopShared shared{settings_,
                          listener_->fd.get(),
                          listener_->local_address,
                          backoff_,
                          failure_,
                          stop_.get(),
                          *balance_,
                          process_,
                          listener_watch_fd,
                          descriptor_locks};
  std::vector<std::unique_ptr<Loop>> loops;
  for (std::size_t i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<Loop>(shared));
    if (Status ready = loops.back()->set_up(); !ready) {
      return ready;
    }
  }
  return start_all(std::move(loops), loops_);
}

Status Server::start_uring_loops(std::size_t count) {
#ifndef ZELBOR_HAVE_LIBURING
  (void)count;
  return Error{"io_uring: not built in", ENOSYS};
#else
  if (!uring_transport_available()) {
    return Error{"io_uring: not available", ENOSYS};
  }
  // Polled by the rings in the listener's place, which a ring's request would hold past the
  // process's end (UringAccept::arm, server/uring_accept.cc).
  listener_watch_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!listener_watch_) {
    return system_error("epoll_create1", errno);
  }
  epoll_event watch{};
  watch.events = EPOLLIN;
  if (::epoll_ctl(listener_watch_.get(), EPOLL_CTL_ADD, listener_->fd.get(), &watch) != 0) {
    return system_error("epoll_ctl", errno);
  }
  return start_loops<UringLoop>(count, listener_watch_.get());
#endif
}

} // namespace zelbor::server
