// What a connection of an io_uring loop asks of the ring, and what has to stay put while it is
// in flight: the set-up of its receives, sends, polls, cancellations and closes, the send slots,
// the receive buffers provided to the kernel, and the page-file reads. The loop owns the ring and
// drains its completions; its connections reach the ring through this port alone. Used only on
// the loop's thread.
#pragma once

#include "base/result.h"
#include "base/thread_check.h"
#include "server/uring_file_reads.h"
#include "server/uring_sqe.h"
#include "server/uring_user_data.h"

#include <cstddef>
#include <cstdint>
#include <liburing.h>
#include <memory>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace zelbor::server {

// The message and vectors of one send in flight, which must stay put until it completes.
struct SendSlot {
  static constexpr std::size_t kMaxVectors = 64;
  msghdr message{};
  iovec vectors[kMaxVectors];
  std::size_t bytes = 0; // what the send asked for
};

class UringPort {
public:
  UringPort() = default;
  UringPort(const UringPort&) = delete;
  UringPort& operator=(const UringPort&) = delete;
  ~UringPort();

  // Registers the provided receive buffers with `ring`.
  Status set_up(io_uring& ring);

  // The next submission entry, handing a full queue to the kernel first.
  io_uring_sqe* next_sqe() { return server::next_sqe(*ring_); }

  // For a connection, `owner`, whose completions the loop hands back to it.
  void prepare_receive(const void* owner, int fd); // multishot, into the provided buffers
  void prepare_send(const void* owner, int fd, SendSlot& slot);
  void prepare_poll(const void* owner, int fd); // multishot: writable, or the peer closed
  void prepare_cancel(const void* owner, UringOp op);
  void prepare_close(int fd);

  // The bytes a receive completion brought, and the buffer given back to the kernel after.
  std::string_view received(std::uint32_t flags, int length) const;
  void recycle(std::uint32_t flags);

  // A send slot, named by a number that is never 0 (a connection keeps four bytes, not a
  // pointer); 0 when memory ran out. Given back once its send has completed.
  std::uint32_t take_send_slot();
  SendSlot& send_slot(std::uint32_t id) { return *slots_[id - 1]; }
  void give_back(std::uint32_t id);
  std::size_t send_slots_in_use() const { return slots_.size() - free_slots_.size(); }

  UringFileReads& file_reads() { return file_reads_; }

  // Housekeeping: gives back what stayed unused since the last call; `no_connections` when
  // the loop has none left, so that no receive is armed that the kernel could be filling.
  // Returns the bytes given back.
  std::size_t release_unused(bool no_connections);
  bool holds_spares(bool no_connections) const;

private:
  [[no_unique_address]] ThreadCheck thread_; // the loop's: set up on another, then used on it
  io_uring* ring_ = nullptr;
  io_uring_buf_ring* buffer_ring_ = nullptr;
  char* buffers_ = nullptr;
  bool buffers_touched_ = false; // since they were last given back to the system
  bool received_lately_ = false; // since the last housekeeping
  // Every slot number handed out so far, with its memory while it is in use or kept spare.
  std::vector<std::unique_ptr<SendSlot>> slots_;
  std::vector<std::uint32_t> free_slots_; // numbers not in use, the latest given back last
  std::size_t spare_slots_ = 0;           // free numbers that still hold their memory
  std::size_t unused_slots_ = 0;          // the fewest spare slots since the last housekeeping
  UringFileReads file_reads_;
};

} // namespace zelbor::server
