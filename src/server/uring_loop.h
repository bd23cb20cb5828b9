// One io_uring event loop on its own thread: a ring with a provided-buffer group for the
// receives of its connections, accepting from the listening socket it shares with the other
// loops when a poll through the ring says connections wait. Everything a turn submits goes to
// the kernel in one io_uring_enter, which also waits for the next completions.
#pragma once

#include "base/object_pool.h"
#include "base/unique_fd.h"
#include "server/accept_one.h"
#include "server/loop_shared.h"
#include "server/uring_connection.h"
#include "server/uring_file_reads.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <liburing.h>
#include <memory>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <vector>

namespace zelbor::server {

using http::LoopResources;

// What a completion belongs to, kept in the low bits of its user_data beside the connection.
// `wake_up` comes from another loop (a ring message) that leaves a waiting connection to this one.
enum class UringOp : std::uint8_t { wake_up, accept, receive, send, poll, stop, timeout, ignored };

// The message and vectors of one send in flight, which must stay put until it completes.
struct SendSlot {
  static constexpr std::size_t kMaxVectors = 64;
  msghdr message{};
  iovec vectors[kMaxVectors];
  std::size_t bytes = 0; // what the send asked for
};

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

  // For the loop's connections, on its thread.
  void prepare_receive(UringConnection& connection, int fd);
  void prepare_send(UringConnection& connection, int fd, SendSlot& slot);
  void prepare_poll(UringConnection& connection, int fd);
  void prepare_cancel(UringConnection& connection, UringOp op);
  void prepare_close(int fd);
  std::string_view provided_buffer(std::uint32_t flags, int length) const;
  void recycle_buffer(std::uint32_t flags);
  SendSlot* take_send_slot();
  void give_back(SendSlot* slot);
  void queue(UringConnection& connection);
  void retire(UringConnection& connection);
  UringFileReads& file_reads() { return file_reads_; }

private:
  using Clock = AcceptBackoff::Clock;

  void run();
  io_uring_sqe* next_sqe();
  void arm_stop_poll();
  void dispatch(const io_uring_cqe& cqe);
  void arm_accept();
  void arm_accept_timer(Clock::duration wait);
  void on_listener_ready(int result);
  bool probe_listener();
  bool take_queued(); // false once accepting has to stop
  void stop_accepting(const AcceptOutcome& outcome);
  bool leaves_accepting_to_others();
  void adopt(int fd);
  void resume_queued();
  void reclaim_retired();
  void keep_house();
  bool holds_spares() const;

  LoopShared shared_;
  LoopResources resources_;
  io_uring ring_{};
  UniqueFd listener_watch_; // an epoll instance watching the listener
  bool ring_ready_ = false;
  UringFileReads file_reads_;
  io_uring_buf_ring* buffer_ring_ = nullptr;
  char* buffers_ = nullptr;
  bool stopping_ = false;
  bool accept_armed_ = false;       // a poll of the listener's watch is in flight
  bool accept_timer_armed_ = false; // accepting waits for the back-off to end
  bool listener_failed_ = false;    // an accept error ended serving: no more accepts
  __kernel_timespec accept_delay_{};
  __kernel_timespec housekeeping_delay_{}; // read by the kernel when the timer is submitted
  bool housekeeping_armed_ = false;        // the housekeeping timer is in flight
  bool housekeeping_due_ = false;          // it has fired: the turn's end gives back what is unused
  bool receive_buffers_touched_ = false;   // since they were last given back to the system
  std::size_t live_connections_ = 0;
  std::size_t unused_slots_ = 0; // the fewest spare send slots since the last housekeeping
  std::size_t balance_place_ = 0;
  ObjectPool<UringConnection> connections_;
  std::vector<UringConnection*> queued_; // to resume at the turn's end
  std::vector<UringConnection*> resuming_;
  std::vector<UringConnection*> retired_; // closed, destroyed once nothing of theirs is in flight
  std::vector<std::unique_ptr<SendSlot>> spare_slots_;
  std::thread thread_;
};

// Whether this kernel offers what the io_uring transport needs (and no sandbox refuses it).
bool uring_transport_available();

} // namespace zelbor::server
