// Submitting to a ring: a submission that runs none of the ring's pending work, and the next
// submission entry of a ring whose queue may be full.
#pragma once

#include <liburing.h>

namespace zelbor::server {

// Hands the kernel what is queued: only what completes inside the submission is posted. With
// deferred task running, io_uring_submit() also runs up to 20 of the ring's pending task works
// when the kernel flags some (new input on the sockets, mostly), posting their completions as
// well. `registered`: the ring's descriptor is registered (io_uring_register_ring_fd), and
// `ring.enter_ring_fd` is its index.
inline int submit_only(io_uring& ring, bool registered) {
  io_uring_sq& queue = ring.sq;
  const unsigned tail = queue.sqe_tail;
  if (queue.sqe_head != tail) {
    queue.sqe_head = tail;
    io_uring_smp_store_release(queue.ktail, tail);
  }
  const unsigned pending = tail - io_uring_smp_load_acquire(queue.khead);
  if (pending == 0) {
    return 0;
  }
  return io_uring_enter(static_cast<unsigned>(ring.enter_ring_fd), pending, 0,
                        registered ? IORING_ENTER_REGISTERED_RING : 0, nullptr);
}

// What is queued goes to the kernel first, so that a turn that prepares more operations than
// the queue holds still prepares them all.
inline io_uring_sqe* next_sqe(io_uring& ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  while (sqe == nullptr) {
    io_uring_submit(&ring);
    sqe = io_uring_get_sqe(&ring);
  }
  return sqe;
}

} // namespace zelbor::server
