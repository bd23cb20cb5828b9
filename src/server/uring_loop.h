// One io_uring event loop on its own thread: a ring with a provided-buffer group for the
// receives of its connections, accepting from the listening socket it shares with the other
// loops when a poll through the ring says connections wait. Everything a turn submits goes to
// the kernel in one io_uring_enter, which also waits for the next completions.
#pragma once

#include "base/object_pool.h"
#include "base/unique_fd.h"
#include "server/connection_roster.h"
#include "server/loop_shared.h"
#include "server/uring_accept.h"
#include "server/uring_connection.h"
#include "server/uring_port.h"

#include <cstddef>
#include <cstdint>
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
  // The housekeeping timer: not in flight, in flight, or fired, so that the turn's end gives
  // back what the last interval did not use.
  enum class Housekeeping : std::uint8_t { off, armed, due };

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
  static void adopt(void* loop, int fd);
  void reclaim_retired();
  void keep_house();
  bool holds_spares() const;

  LoopShared shared_;
  LoopResources resources_;
  io_uring ring_{};
  bool ring_ready_ = false;
  bool ring_fd_registered_ = false; // io_uring_register_ring_fd succeeded
  UringPort port_;
  UringAccept accept_{shared_, port_};
  bool stopping_ = false;
  Housekeeping housekeeping_ = Housekeeping::off;
  __kernel_timespec housekeeping_delay_{}; // read by the kernel when the timer is submitted
  // Completions of the last turn's last batch, handled but left in the ring (see enter()).
  unsigned held_completions_ = 0;
  ObjectPool<UringConnection> connections_;
  ConnectionRoster<UringConnection> roster_;
  std::thread thread_;
};

// Whether this kernel offers what the io_uring transport needs (and no sandbox refuses it).
bool uring_transport_available();

} // namespace zelbor::server
