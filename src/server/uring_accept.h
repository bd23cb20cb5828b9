// How an io_uring loop takes its connections from the listener it shares with the other loops:
// an exclusive poll, through its ring, of the one epoll instance that watches the listener for
// all loops, so that a new connection wakes one loop; then a burst of non-blocking accepts,
// sized by the connections the loop holds; a timer while the shared back-off lasts; and, while
// the loop holds more than its share, declining and waking the loop that holds fewest. Owned
// by one UringLoop, whose turns call it, and used only on its thread.
#pragma once

#include "server/accept_one.h"
#include "server/loop_shared.h"
#include "server/uring_port.h"

#include <cstddef>
#include <cstdint>
#include <liburing.h>

namespace zelbor::server {

class UringAccept {
public:
  // Where an accepted socket goes: the loop makes a connection of it.
  using Adopt = void (*)(void* loop, int fd);

  UringAccept(const LoopShared& shared, UringPort& port) : shared_(shared), port_(port) {}

  // Takes the loop's place in the accept balance; `ring_fd` is what wakes it. `adopt(loop, fd)`
  // receives every accepted socket.
  void set_up(int ring_fd, Adopt adopt, void* loop);

  // At the turn's end: waits for the listener again unless a poll or the back-off's timer is in
  // flight, accepting has failed for good, or the loop holds more than its share. `idle`: the
  // loop is about to sleep, and waits for the listener whatever its share.
  void arm(bool idle = false);
  // Completions: of the poll of the listener's watch (`result` as the poll gave it), with the
  // connections the loop holds now; of the back-off's timer; of a wake-up, sent by this loop
  // or to it (`user_data` tells which).
  void on_listener_ready(int result, std::size_t connections);
  void on_timer_end();
  void on_wake_up(std::uint64_t user_data, int result);

  // A poll of the listener's watch is in flight.
  bool polling() const { return state_ == State::polling; }

  // The balance's count of this loop's connections.
  void opened() { shared_.balance.opened(place_); }
  void closed() { shared_.balance.closed(place_); }

private:
  enum class State : std::uint8_t {
    idle,        // nothing in flight: the next arm() polls the listener's watch
    polling,     // the poll is in flight
    backing_off, // the back-off's timer is in flight
    failed,      // an accept error ended serving: no more accepts
  };

  bool accept_waiting(std::size_t attempts); // false once accepting has to wait or stop
  bool follow(ListenerNext next);
  bool leaves_accepting_to_others();
  void arm_timer(AcceptBackoff::Clock::duration wait);

  const LoopShared& shared_;
  UringPort& port_;
  Adopt adopt_ = nullptr;
  void* loop_ = nullptr;
  std::size_t place_ = 0;      // in the accept balance
  std::size_t next_burst_ = 0; // accepts the next burst takes at least
  __kernel_timespec delay_{};  // read by the kernel when the timer is submitted
  State state_ = State::idle;
};

} // namespace zelbor::server
