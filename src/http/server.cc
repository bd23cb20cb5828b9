// The accept loop runs on the caller's thread and only accepts and hands sockets out; all HTTP
// work happens on the event loops.
#include "http/server.h"

#include "http/event_loop.h"
#include "http/listener.h"
#include "http/log.h"
#include "http/system_error.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelbor::http {
namespace {

// Errors after which accepting again later may succeed: the process or the system is short of
// descriptors or memory.
bool is_resource_shortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Errors that belong to one connection that failed before it was accepted (accept(2) passes
// pending network errors on); the next accept is tried at once.
bool is_connection_failure(int code) {
  switch (code) {
  case EINTR:
  case EAGAIN:
  case ECONNABORTED:
  case EPROTO:
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH:
  case ETIMEDOUT:
  case ECONNRESET:
    return true;
  default:
    return false;
  }
}

std::size_t usable_cpu_count() {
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

} // namespace

long accept_retry_delay_ms(int failures) {
  long delay = 5;
  for (int i = 1; i < failures && delay < 1000; ++i) {
    delay *= 2;
  }
  return delay > 1000 ? 1000 : delay;
}

std::string format_delay(long milliseconds) {
  if (milliseconds % 1000 == 0) {
    return std::to_string(milliseconds / 1000) + "s";
  }
  return std::to_string(milliseconds) + "ms";
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  settings_.router = options_.router != nullptr ? options_.router : &default_router();
  settings_.max_header_bytes = options_.max_header_bytes;
}

Server::~Server() = default;

Status Server::listen_and_serve() {
  std::int64_t port = 0;
  if (!parse_listen_address(options_.address, port)) {
    return Error{"listen tcp " + options_.address + ": invalid address", EINVAL};
  }
  Result<Listener> opened = open_listener(options_.address, port);
  if (!opened) {
    return opened.error();
  }
  const Listener listener = std::move(opened).value();

  // The loops belong to the server, which lives as long as the process: when serving fails
  // they keep running until the process exits, so they must not be destroyed here.
  std::vector<std::unique_ptr<EventLoop>>& loops = loops_;
  const std::size_t loop_count = usable_cpu_count();
  for (std::size_t i = 0; i < loop_count; ++i) {
    loops.push_back(std::make_unique<EventLoop>(settings_));
    if (Status started = loops.back()->start(); !started) {
      return started;
    }
  }

  std::size_t next = 0;
  int failures = 0;
  while (true) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      failures = 0;
      loops[next]->adopt(fd);
      next = next + 1 == loops.size() ? 0 : next + 1;
      continue;
    }
    const int code = errno;
    if (is_connection_failure(code)) {
      continue;
    }
    const Error error = system_error("accept tcp " + listener.local_address + ": accept4", code);
    if (!is_resource_shortage(code)) {
      return error;
    }
    ++failures;
    const long delay = accept_retry_delay_ms(failures);
    log::write_line("http: Accept error: " + error.text + "; retrying in " + format_delay(delay));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

} // namespace zelbor::http
