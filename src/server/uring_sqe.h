// The next submission entry of a ring whose queue may be full: what is queued goes to the kernel
// first, so that a turn that prepares more operations than the queue holds still prepares them
// all.
#pragma once

#include <liburing.h>

namespace zelbor::server {

inline io_uring_sqe* next_sqe(io_uring& ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  while (sqe == nullptr) {
    io_uring_submit(&ring);
    sqe = io_uring_get_sqe(&ring);
  }
  return sqe;
}

} // namespace zelbor::server
