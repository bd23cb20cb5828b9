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

// How a burst of accepts ended.
struct AcceptBurstEnd {
  enum class Kind : std::uint8_t {
    drained,  // no connection waits any more
    stopped,  // the burst took as many as it might, or `may_go_on` said no
    shortage, // out of descriptors or memory: leave the listener alone for `delay`
    fatal,    // serving ends; the error has been reported
  };
  Kind kind;
  AcceptBackoff::Clock::duration delay{};
};

// Accepts the connections waiting on the listener, handing each socket to `adopt(fd)`: at most
// `attempts` tries (a connection that failed before it could be accepted counts as one), each
// made only while `may_go_on()` holds.
template <class MayGoOn, class Adopt>
AcceptBurstEnd accept_burst(const LoopShared& shared, int flags, std::size_t attempts,
                            MayGoOn&& may_go_on, Adopt&& adopt) {
  for (std::size_t i = 0; i < attempts && may_go_on(); ++i) {
    const AcceptOutcome outcome = accept_one(shared, flags);
    switch (outcome.kind) {
    case AcceptOutcome::Kind::accepted:
      adopt(outcome.fd);
      continue;
    case AcceptOutcome::Kind::retry:
      continue;
    case AcceptOutcome::Kind::none:
      return {AcceptBurstEnd::Kind::drained};
    case AcceptOutcome::Kind::shortage:
      return {AcceptBurstEnd::Kind::shortage, outcome.delay};
    case AcceptOutcome::Kind::fatal:
      return {AcceptBurstEnd::Kind::fatal};
    }
  }
  return {AcceptBurstEnd::Kind::stopped};
}

// What a loop does with the listener next, by the same rule under every transport.
struct ListenerNext {
  enum class Kind : std::uint8_t {
    accept, // go on accepting when the listener is ready
    pause,  // leave the listener alone for `delay`: the back-off of a shortage
    stop,   // serving has ended with an accept error: never accept again
  };
  Kind kind;
  AcceptBackoff::Clock::duration delay{};
};

// Before a burst: accept, or pause while a back-off that another loop's failure began lasts.
ListenerNext before_burst(const LoopShared& shared);

// After a burst that ended with `end`: one that drained the listener or took what it might
// ends the back-off's probe, if any, and accepting goes on; a shortage pauses it; any other
// failure stops it.
ListenerNext after_burst(const LoopShared& shared, AcceptBurstEnd end);

} // namespace zelbor::server
