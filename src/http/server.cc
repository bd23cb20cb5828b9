/*
 * Opens one listener, starts an event loop on it for each usable CPU, then blocks the calling
 * thread until a failure is reported. If a loop fails to start, its error is returned at once, and
 * the loops already started stay in loops_ until the destructor clears them.
 */
#include "http/server.h"

#include "http/event_loop.h"

#include <cerrno>
#include <sched.h>
#include <thread>

namespace zelbor::http {
namespace {

// The affinity mask counts only CPUs the calling thread may run on: pinned to 2 of 8, it gives 2.
std::size_t usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  // This may be 0 when the count is unknown, hence the floor of one loop.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

} // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  settings_.router = options_.router != nullptr ? options_.router : &default_router();
  settings_.max_header_bytes = options_.max_header_bytes;
}

Server::~Server() {
  loops_.clear(); // before the listener and the shared state they use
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
  const std::size_t loop_count = usable_cpu_count();
  const LoopShared shared{settings_, listener_->fd.get(), listener_->local_address, backoff_,
                          failure_};
  for (std::size_t i = 0; i < loop_count; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(shared));
    if (Status started = loops_.back()->start(); !started) {
      return started;
    }
  }
  return failure_.wait();
}

} // namespace zelbor::http
