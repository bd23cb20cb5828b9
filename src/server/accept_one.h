// One accept from the listening socket the loops share, with the bookkeeping every loop does
// alike: a success resets the shared back-off, a shortage of descriptors or memory is logged
// with its delay, and any other failure is reported as the error that ends serving.
#pragma once

#include "server/loop_shared.h"

#include <cstdint>

namespace zelbor::server {

struct AcceptOutcome {
  enum class Kind : std::uint8_t {
    accepted, // `fd` is the new connection's socket
    none,     // no connection waits
    retry,    // a connection failed before it was accepted: try the next one at once
    shortage, // out of descriptors or memory: wait `delay`, the line has been logged
    fatal,    // serving ends; the error has been reported
  };
  Kind kind;
  int fd = -1;
  AcceptBackoff::Clock::duration delay{};
};

// `flags` as for accept4 (SOCK_NONBLOCK, SOCK_CLOEXEC).
AcceptOutcome accept_one(const LoopShared& shared, int flags);

// The same bookkeeping for an accept made some other way (through io_uring): `result` is the
// new socket, or the negated errno.
AcceptOutcome accept_result(const LoopShared& shared, int result);

} // namespace zelbor::server
