// The loop waits for connections with an exclusive poll through its ring of the epoll instance
// that watches the listener for all loops (LoopShared::listener_watch_fd), and accepts them
// with non-blocking accepts. A ring request on the listener itself (an accept, or a poll of it)
// would hold a reference to the listening socket that outlives the process: when the server is
// killed, the ring's teardown runs later, in a kernel worker, and the socket stays in LISTEN
// for several milliseconds more, so a server started again at once fails to bind ("address
// already in use"). An epoll instance holds no reference to what it watches, so the listener
// goes with the process's descriptor table.
// One poll in flight per loop, armed again at the end of the turn that took its connections: a
// loop in the middle of a long turn has none waiting, so new connections go to loops that can
// take them now.
#include "server/uring_accept.h"

#include "server/accept_one.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <utility>

namespace zelbor::server {
namespace {

// Non-blocking accepts one probe of the listener makes past connections that failed before
// they could be accepted.
constexpr int kProbeAccepts = 4;
// Connections a loop within its share takes when the listener is ready, the rest waiting for
// its next turn: in proportion to the connections it serves, as its turns are long, within
// these bounds. Few, so that a loop with short turns leaves the rest to loops free now; many,
// so that the last of a burst of thousands does not wait behind a busy loop's long turns.
constexpr std::size_t kFewestBurstAccepts = 8;
constexpr std::size_t kMostBurstAccepts = 64;
constexpr std::size_t kConnectionsPerBurstAccept = 16;
// Connections a loop over its share takes when the listener is ready: one, so that while it
// waits for the listener (only when it has nothing else to do) a burst still reaches it, but
// the connections go mostly to the loop that holds fewest.
constexpr std::size_t kAcceptsOverShare = 1;

} // namespace

void UringAccept::set_up(int ring_fd, Adopt adopt, void* loop) {
  adopt_ = adopt;
  loop_ = loop;
  place_ = shared_.balance.join(ring_fd);
}

void UringAccept::arm(bool idle) {
  if (state_ != State::idle || (!idle && leaves_accepting_to_others())) {
    return;
  }
  if (!follow(before_burst(shared_))) {
    return;
  }
  if (shared_.backoff.failing() && !accept_waiting(kProbeAccepts)) {
    return;
  }
  io_uring_sqe* sqe = port_.next_sqe();
  // Exclusive: the listener's readiness wakes one of the loops that poll its watch.
  io_uring_prep_poll_add(sqe, shared_.listener_watch_fd, POLLIN | EPOLLEXCLUSIVE);
  io_uring_sqe_set_data64(sqe, uring_tag(nullptr, UringOp::accept));
  state_ = State::polling;
  shared_.balance.set_waiting_for_listener(place_, true);
}

void UringAccept::on_listener_ready(int result, std::size_t connections) {
  if (state_ == State::polling) {
    state_ = State::idle;
  }
  shared_.balance.set_waiting_for_listener(place_, false);
  if (result < 0) {
    return; // cancelled as the loop stops; any other failure: the turn's end arms it again
  }
  // A poll armed before another loop's failure began a pause waits for the pause to end, as
  // the others do, rather than failing once more.
  if (!follow(before_burst(shared_))) {
    return;
  }
  if (shared_.balance.over_share(place_)) {
    accept_waiting(kAcceptsOverShare);
    return;
  }
  const std::size_t share =
      std::clamp(connections / kConnectionsPerBurstAccept, kFewestBurstAccepts, kMostBurstAccepts);
  accept_waiting(std::max(share, next_burst_));
}

void UringAccept::on_timer_end() {
  if (state_ == State::backing_off) {
    state_ = State::idle; // the back-off is over: the turn's end arms the accepts again
  }
}

void UringAccept::on_wake_up(std::uint64_t user_data, int result) {
  if (const std::uint64_t sent_to = wake_up_place_of(user_data); sent_to == 0) {
    shared_.balance.woken(place_); // the turn's end arms an accept
  } else if (result < 0) {
    // The message did not reach that loop, which would otherwise stay marked as woken for
    // good, so that no loop could wake it again.
    shared_.balance.woken(static_cast<std::size_t>(sent_to - 1));
  }
}

// The connections waiting in the listen queue are taken at once, up to a burst, as an epoll loop
// takes them: one a turn left the last of a few thousand waiting for a second or more, behind the
// serving of the first. The last accept finds the queue empty, which costs one system call a
// burst; a loop that the poll woke for a connection another loop took finds it empty at once.
// While a run of accept failures lasts, the same non-blocking accepts probe the listener, which
// ends the probe at once when no connection waits; an accept through the ring would hold the
// probe until the next connection came. A shortage of descriptors or memory pauses accepting
// for the back-off; any other failure of the listener ends accepting for good.
bool UringAccept::accept_waiting(std::size_t attempts) {
  // The first accept is made whatever the share (the loop was woken for it), the rest only
  // while the loop is within its share.
  bool first = true;
  const AcceptBurstEnd end = accept_burst(
      shared_, SOCK_CLOEXEC, attempts,
      [this, &first] { return std::exchange(first, false) || !shared_.balance.over_share(place_); },
      [this](int fd) { adopt_(loop_, fd); });
  // A burst that used up its attempts while this loop was within its share left connections
  // waiting: the next takes twice as many, so that the loops that serve few connections still
  // empty a queue of thousands in a few turns. One that emptied the queue goes back to its share.
  next_burst_ = end.kind == AcceptBurstEnd::Kind::stopped && !shared_.balance.over_share(place_)
                    ? std::min(2 * attempts, kMostBurstAccepts)
                    : 0;
  return follow(after_burst(shared_, end));
}

// True when accepting goes on; otherwise the timer of a pause is armed, or accepting has ended.
bool UringAccept::follow(ListenerNext next) {
  switch (next.kind) {
  case ListenerNext::Kind::accept:
    return true;
  case ListenerNext::Kind::pause:
    arm_timer(next.delay);
    return false;
  case ListenerNext::Kind::stop:
    state_ = State::failed;
    return false;
  }
  return false;
}

void UringAccept::arm_timer(AcceptBackoff::Clock::duration wait) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  delay_.tv_sec = nanoseconds / 1'000'000'000;
  delay_.tv_nsec = nanoseconds % 1'000'000'000;
  io_uring_sqe* sqe = port_.next_sqe();
  io_uring_prep_timeout(sqe, &delay_, 0, 0);
  io_uring_sqe_set_data64(sqe, uring_tag(nullptr, UringOp::timeout));
  state_ = State::backing_off;
}

// Declines while this loop holds more than its share, and wakes the loop that holds fewest: that
// loop may hold no accept, having declined itself when it held more, with nothing since to give
// it a turn.
bool UringAccept::leaves_accepting_to_others() {
  AcceptBalance& balance = shared_.balance;
  if (!balance.over_share(place_)) {
    return false;
  }
  const std::size_t lightest = balance.lightest();
  if (balance.take_wake_up(lightest)) {
    io_uring_sqe* sqe = port_.next_sqe();
    io_uring_prep_msg_ring(sqe, balance.wake_fd(lightest), 0, uring_tag(nullptr, UringOp::wake_up),
                           0);
    io_uring_sqe_set_data64(sqe, wake_up_sent_to(lightest));
  }
  return true;
}

} // namespace zelbor::server
