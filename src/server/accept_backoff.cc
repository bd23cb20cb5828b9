#include "server/accept_backoff.h"

#include "base/log.h"

#include <cerrno>

namespace zelbor::server {
namespace {

// How long a loop that found another one probing the listener waits before it looks again.
constexpr auto kProbeWait = std::chrono::milliseconds(1);

} // namespace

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

bool AcceptBackoff::may_accept(Clock::time_point now, Clock::duration& wait) {
  if (failures_.load(std::memory_order_relaxed) == 0) {
    return true;
  }
  const std::lock_guard lock(mutex_);
  if (failures_.load(std::memory_order_relaxed) == 0) {
    return true;
  }
  if (now < paused_until_) {
    wait = paused_until_ - now;
    return false;
  }
  if (probing_) {
    wait = kProbeWait;
    return false;
  }
  probing_ = true;
  return true;
}

AcceptBackoff::Clock::duration AcceptBackoff::record_shortage(const Error& error,
                                                              Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const int failures = failures_.load(std::memory_order_relaxed) + 1;
  failures_.store(failures, std::memory_order_relaxed);
  const long delay_ms = accept_retry_delay_ms(failures);
  const auto delay = std::chrono::milliseconds(delay_ms);
  paused_until_ = now + delay;
  probing_ = false;
  // Written under the lock, so that the lines of one run appear in the order of their delays.
  log::write_line("http: Accept error: " + error.text + "; retrying in " + format_delay(delay_ms));
  return delay;
}

void AcceptBackoff::record_success() {
  if (failures_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  const std::lock_guard lock(mutex_);
  failures_.store(0, std::memory_order_relaxed);
  probing_ = false;
}

void AcceptBackoff::end_probe() {
  if (failures_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  const std::lock_guard lock(mutex_);
  probing_ = false;
}

} // namespace zelbor::server
