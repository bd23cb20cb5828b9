// What the event loops share about accepting: the back-off after the process or the system ran
// short of descriptors or memory. One failure in a row after another, anywhere in the process,
// doubles the delay (5ms, 10ms, ... up to 1s) and writes one log line; a successful accept anywhere
// resets it.
#pragma once

#include "base/result.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace zelbor::server {

// Errors after which accepting again later may succeed: the process or the system is short of
// descriptors or memory.
bool is_resource_shortage(int code);
// Errors that belong to one connection that failed before it was accepted (accept(2) passes
// pending network errors on); the next accept is tried at once.
bool is_connection_failure(int code);

// The delay before the next accept after `failures` temporary failures in a row:
// 5ms, 10ms, 20ms, ... up to 1s.
long accept_retry_delay_ms(int failures);
// "5ms", "1s".
std::string format_delay(long milliseconds);

class AcceptBackoff {
public:
  using Clock = std::chrono::steady_clock;

  // Whether a loop may try to accept now; when not, `wait` is how long it should leave the
  // listener alone. While a back-off lasts only one loop at a time probes the listener.
  bool may_accept(Clock::time_point now, Clock::duration& wait);
  // An accept failed for lack of descriptors or memory: logs the line and returns the delay.
  Clock::duration record_shortage(const Error& error, Clock::time_point now);
  // An accept worked: the next shortage starts again at 5ms.
  void record_success();
  // A probe found nothing to accept: another loop may probe, and the run of failures goes on.
  void end_probe();
  // Whether a run of failures goes on: accepting is probing until one succeeds.
  bool failing() const { return failures_.load(std::memory_order_relaxed) != 0; }

private:
  std::mutex mutex_;
  std::atomic<int> failures_{0};
  Clock::time_point paused_until_{};
  bool probing_ = false;
};

} // namespace zelbor::server
