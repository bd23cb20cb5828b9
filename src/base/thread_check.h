// For objects used only on one thread: in debug and sanitizer builds, check() remembers the
// first thread that calls it and aborts when a later call comes from another one. Built with
// NDEBUG it is empty and check() does nothing; declared [[no_unique_address]], it then adds no
// bytes to the object that holds it.
#pragma once

#include "base/contract.h"

#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

namespace zelbor {

class ThreadCheck {
public:
#ifdef NDEBUG
  void check() const {}
#else
  void check() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner{};
    if (!owner_.compare_exchange_strong(owner, self, std::memory_order_relaxed)) {
      ZELBOR_EXPECT(owner == self, "used on a thread other than its own");
    }
  }

private:
  // Atomic only so that a use from a second thread is reported as such, not as a data race.
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

} // namespace zelbor
