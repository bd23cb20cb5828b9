// The first error that ends serving, reported by whichever event loop meets it and waited for
// by the thread that called listen-and-serve.
#pragma once

#include "base/result.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace zelbor::server {

class ServeFailure {
public:
  void report(Error error) {
    const std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = std::move(error);
      reported_.notify_all();
    }
  }
  // Blocks until an error has been reported, and returns it.
  Error wait() {
    std::unique_lock lock(mutex_);
    reported_.wait(lock, [this] { return error_.has_value(); });
    return *error_;
  }

private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<Error> error_;
};

} // namespace zelbor::server
