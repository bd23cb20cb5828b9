// The kernel's side of an io_uring, modelled for one connection over a socket pair: the port
// and the file reads prepare their submissions into a submission queue in ordinary memory, as
// they would into a ring's, and the model carries them out on the real sockets and files, when
// and in the order the fuzz input picks. What a real ring produces only by chance becomes
// reachable on demand: a receive that ends with ENOBUFS or fails, a send that goes out short or
// fails with ECONNRESET, a cancellation that loses the race to its operation's completion, a
// completion after the connection has begun to close, several completions for one connection
// in one batch, a page read that ends after the peer's FIN, an unlinked read that runs before
// its open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <liburing.h>
#include <string>
#include <vector>

namespace zelbor::fuzz::connection {

// The faults and orders one input allows, and the seed of the choices among them.
struct RingFaults {
  bool receive_ends = false;     // a multishot receive may end with ENOBUFS, or end without error
  bool short_sends = false;      // a send may take only part of what it was given
  bool send_reset = false;       // one send fails with ECONNRESET
  bool receive_reset = false;    // one receive fails with ECONNRESET
  bool cancel_races = false;     // an operation may complete once more just before its cancellation
  bool poll_ends = false;        // a multishot poll may end
  bool read_interrupted = false; // a page read may fail with EINTR
  std::uint32_t seed = 1;
  // Whether the peer is modelled as having reset the connection, which cuts the replies short.
  bool cuts_replies() const { return send_reset || receive_reset; }
};

class ModelledRing {
public:
  explicit ModelledRing(const RingFaults& faults);
  ModelledRing(const ModelledRing&) = delete;
  ModelledRing& operator=(const ModelledRing&) = delete;
  ~ModelledRing();

  io_uring& ring() { return ring_; }

  // The submission: takes every entry prepared since the last call. Cancellations and closes act
  // at once, as the kernel issues them inline; every other operation waits to progress.
  void submit();
  // Lets the operations in flight progress, in an order the choices pick, each at most a few
  // steps; at least one that can progress does. False when none could.
  bool progress();
  // The completions posted and not yet taken, in the order they were posted.
  std::vector<io_uring_cqe> take_completions(std::size_t count);
  // Completions a batch takes at most: from 1 to all of them.
  std::size_t batch_size();
  // The socket woke its waiters (the client read or shut down): armed polls look again.
  void socket_woke();

  // What is left at the end of an input: operations in flight, completions not taken,
  // provided buffers not given back, entries of the file table in use, descriptors not closed.
  std::size_t operations_in_flight() const { return in_flight_.size(); }
  std::size_t completions_waiting() const { return completions_.size(); }
  std::size_t buffers_out() const;
  std::size_t files_in_table() const;
  bool closed(int fd) const;

  // The registrations the port and the file reads make (link-time seam in ring_registration.cc).
  static ModelledRing* owning(const io_uring* ring);
  void register_buffers(const io_uring_buf_reg& registration);
  void register_files(unsigned count);

private:
  struct Operation {
    // A copy of its submission entry (whose slot the queue reuses), as bytes: the entry's type
    // ends in an array of no size, which may not be a member.
    alignas(io_uring_sqe) unsigned char entry[sizeof(io_uring_sqe)];
    const io_uring_sqe& sqe() const { return *reinterpret_cast<const io_uring_sqe*>(entry); }
    std::uint64_t serial = 0;
    std::uint64_t waits_for = 0; // the serial of the open it is hard-linked to, or 0
    bool poll_due = true;        // a poll looks at the socket's state when armed
    bool link_next = false;
  };

  bool step(std::size_t index); // false when the operation could not progress
  bool step_receive(Operation& operation, bool& done);
  bool step_send(Operation& operation, bool& done);
  bool step_poll(Operation& operation, bool& done);
  bool step_open(Operation& operation);
  bool step_read(Operation& operation);
  bool step_statx(Operation& operation);
  void cancel(const io_uring_sqe& sqe);
  void close_file(const io_uring_sqe& sqe);
  void close_descriptor(const io_uring_sqe& sqe);
  void close_released_descriptors();
  void post(std::uint64_t user_data, int result, std::uint32_t flags = 0);
  bool in_flight(std::uint64_t serial) const;
  std::uint32_t choose(std::uint32_t bound); // 0 to bound - 1
  bool chance(bool allowed, std::uint32_t one_in);

  RingFaults faults_;
  std::uint32_t state_;
  io_uring ring_{};
  std::vector<io_uring_sqe> sqes_;
  unsigned head_ = 0; // the kernel's side of the submission queue
  unsigned tail_ = 0;
  unsigned flags_ = 0;
  unsigned dropped_ = 0;
  unsigned taken_ = 0;
  std::uint64_t next_serial_ = 1;
  std::vector<Operation> in_flight_;
  std::vector<io_uring_cqe> completions_;
  io_uring_buf_ring* buffers_ = nullptr;
  unsigned buffer_entries_ = 0;
  std::uint16_t buffer_head_ = 0; // the next provided buffer the kernel takes
  std::vector<int> files_;        // the ring's file table: a descriptor, or -1
  std::vector<int> closing_;      // descriptors closed through the ring, still held
  std::vector<int> closed_;
  bool send_reset_used_ = false;
  bool receive_reset_used_ = false;
};

} // namespace zelbor::fuzz::connection
