// One io_uring event loop on its own thread: a ring with a provided-buffer group for the
// receives of its connections, accepting from the listening socket it shares with the other
// loops when a poll through the ring says connections wait. Everything a turn submits goes to
// the kernel in one io_uring_enter, which also waits for the next completions.
#pragma once

#include "base/object_pool.h"
#include "base/unique_fd.h"
#include "server/connection_roster.h"
#include "server/loop_shared.h"
#include "server/uring_connection.h"
#include "server/uring_port.h"

#include <cstddef>
#include <liburing.h>
#include <thread>

namespace zelbor::server {

using http::LoopResources;

class UringLoop final : public ServingLoop {
public:
  explicit UringLoop(const LoopShared& shared);
  UringLoop(const UringLoop&) = delete;
  UringLoop& operator=(const UringLoop&) = delete;
  // Waits for the loop's thread, which the shared stop event ends; its connections close with
  // it.
  ~UringLoop() override;

  // Creates the ring and its buffers; an error means this kernel, or the sandbox it runs in,
  // does not offer what the transport needs.
  Status set_up();
  Status start() override;

private:
  using Clock = AcceptBackoff::Clock;

  void run();
  int enter();
  void collect_due();
  void handle_completions();
  void handle_depth_first();
  void give_back_held_completions();
  void resume_queued();
  // Whether the kernel flags completions due that an enter would post.
  bool due() const;
  void arm_stop_poll();
  void dispatch(const io_uring_cqe& cqe);
  void handle(UringConnection& connection, UringConnection::Outcome outcome);
  // `idle`: the loop is about to sleep, and waits for the listener whatever its share.
  void arm_accept(bool idle = false);
  void arm_accept_timer(Clock::duration wait);
  void on_listener_ready(int result);
  bool accept_waiting(std::size_t attempts); // false once accepting has to wait or stop
  bool leaves_accepting_to_others();
  void adopt(int fd);
  void reclaim_retired();
  void keep_house();
  bool holds_spares() const;

  LoopShared shared_;
  LoopResources resources_;
  io_uring ring_{};
  bool ring_ready_ = false;
  bool ring_fd_registered_ = false; // io_uring_register_ring_fd succeeded
  UringPort port_;
  bool stopping_ = false;
  bool accept_armed_ = false;       // a poll of the listener's watch is in flight
  bool accept_timer_armed_ = false; // accepting waits for the back-off to end
  bool listener_failed_ = false;    // an accept error ended serving: no more accepts
  __kernel_timespec accept_delay_{};
  __kernel_timespec housekeeping_delay_{}; // read by the kernel when the timer is submitted
  bool housekeeping_armed_ = false;        // the housekeeping timer is in flight
  bool housekeeping_due_ = false;          // it has fired: the turn's end gives back what is unused
  std::size_t live_connections_ = 0;
  std::size_t next_burst_ = 0; // accepts the next burst takes at least
  // Completions of the last turn's last batch, handled but left in the ring (see enter()).
  unsigned held_completions_ = 0;
  std::size_t balance_place_ = 0;
  ObjectPool<UringConnection> connections_;
  ConnectionRoster<UringConnection> roster_;
  std::thread thread_;
};

// Whether this kernel offers what the io_uring transport needs (and no sandbox refuses it).
bool uring_transport_available();

} // namespace zelbor::server
