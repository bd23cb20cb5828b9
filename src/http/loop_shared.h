// What the event loops of one server share, whatever their transport: the settings, the one
// listening socket, the accept back-off, the first error that ends serving and the signal to
// stop. It outlives the loops.
#pragma once

#include "http/accept_backoff.h"
#include "http/result.h"
#include "http/serve_failure.h"
#include "http/serve_settings.h"

#include <string>

namespace zelbor::http {

struct LoopShared {
  const ServeSettings& settings;
  int listener_fd;
  std::string listener_address; // for error texts: "accept tcp [::]:8080: accept4: ..."
  AcceptBackoff& backoff;
  ServeFailure& failure;
  int stop_fd; // an eventfd, readable once the loops are to stop
};

// An event loop on a thread of its own; the server starts one per core.
class ServingLoop {
public:
  virtual ~ServingLoop() = default;
  // Starts the loop's thread.
  virtual Status start() = 0;
};

} // namespace zelbor::http
