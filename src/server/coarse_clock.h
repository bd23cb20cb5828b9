// The wall clock at the resolution the Date header needs, read once per loop turn.
#pragma once

#include <ctime>

namespace zelbor::server {

// Seconds since the epoch from the kernel's coarse clock, which costs no system call.
inline std::time_t coarse_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

} // namespace zelbor::server
