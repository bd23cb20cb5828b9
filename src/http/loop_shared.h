// What the event loops of one server share, whatever their transport: the settings, the one
// listening socket, the accept back-off, the count of open connections and the first error
// that ends serving. It outlives the loops.
#pragma once

#include "http/accept_backoff.h"
#include "http/result.h"
#include "http/serve_failure.h"
#include "http/serve_settings.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace zelbor::http {

// The connections open in the whole process, so that a loop holding more than its share can
// leave new ones to the others.
class ConnectionShare {
public:
  explicit ConnectionShare(std::size_t loops) : loops_(loops == 0 ? 1 : loops) {}

  void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Whether a loop holding `mine` connections should take more.
  bool below_share(std::size_t mine) const {
    return mine <= open_.load(std::memory_order_relaxed) / loops_ + kSlack;
  }

private:
  // Connections a loop may hold above the average before it leaves accepting to the others:
  // enough that a burst of new connections is not bounced between loops.
  static constexpr std::size_t kSlack = 4;
  std::size_t loops_;
  std::atomic<std::size_t> open_{0};
};

struct LoopShared {
  const ServeSettings& settings;
  int listener_fd;
  std::string listener_address; // for error texts: "accept tcp [::]:8080: accept4: ..."
  AcceptBackoff& backoff;
  ConnectionShare& share;
  ServeFailure& failure;
};

// An event loop on a thread of its own; the server starts one per core.
class ServingLoop {
public:
  virtual ~ServingLoop() = default;
  // Starts the loop's thread.
  virtual Status start() = 0;
};

} // namespace zelbor::http
