/*
 * Turns the result of one accept4 call into an outcome for the calling loop, updating the shared
 * back-off or failure on the way. before_burst and after_burst bracket a run of such calls: the
 * first may claim the back-off's single probe, which the second gives back when the burst drained
 * or stopped.
 */
#include "server/accept_one.h"

#include "base/system_error.h"

#include <cerrno>
#include <sys/socket.h>

namespace zelbor::server {
namespace {

// `result` is the new socket, or the negated errno.
AcceptOutcome accept_result(const LoopShared& shared, int result) {
  if (result >= 0) {
    shared.backoff.record_success();
    return {AcceptOutcome::Kind::accepted, result};
  }
  const int code = -result;
  if (code == EAGAIN || code == EWOULDBLOCK) {
    return {AcceptOutcome::Kind::none};
  }
  if (is_connection_failure(code)) {
    return {AcceptOutcome::Kind::retry};
  }
  const Error error = system_error("accept tcp " + shared.listener_address + ": accept4", code);
  if (!is_resource_shortage(code)) {
    shared.failure.report(error);
    return {AcceptOutcome::Kind::fatal};
  }
  const AcceptBackoff::Clock::time_point now = AcceptBackoff::Clock::now();
  // The -1 only fills `fd` to reach `delay`: 5ms for the first shortage in a row, 20ms for the
  // third.
  return {AcceptOutcome::Kind::shortage, -1, shared.backoff.record_shortage(error, now)};
}

} // namespace

AcceptOutcome accept_one(const LoopShared& shared, int flags) {
  const int fd = ::accept4(shared.listener_fd, nullptr, nullptr, flags);
  // Descriptors are never negative, so one int carries both results.
  return accept_result(shared, fd >= 0 ? fd : -errno);
}

ListenerNext before_burst(const LoopShared& shared) {
  AcceptBackoff::Clock::duration wait{};
  if (!shared.backoff.may_accept(AcceptBackoff::Clock::now(), wait)) {
    return {ListenerNext::Kind::pause, wait};
  }
  return {ListenerNext::Kind::accept};
}

ListenerNext after_burst(const LoopShared& shared, AcceptBurstEnd end) {
  switch (end.kind) {
  case AcceptBurstEnd::Kind::drained:
  case AcceptBurstEnd::Kind::stopped:
    // Leaves the failure count alone, so an empty listener doesn't end the back-off.
    shared.backoff.end_probe();
    return {ListenerNext::Kind::accept};
  // record_shortage has already released the probe.
  case AcceptBurstEnd::Kind::shortage:
    return {ListenerNext::Kind::pause, end.delay};
  case AcceptBurstEnd::Kind::fatal:
    return {ListenerNext::Kind::stop};
  }
  return {ListenerNext::Kind::stop};
}

} // namespace zelbor::server
