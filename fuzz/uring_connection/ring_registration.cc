// The registrations the port and the file reads make with their ring, answered by the modelled
// ring instead of the kernel: this program's definitions take the place of liburing's, as
// recv(2) is taken over in fuzz/connection/short_receives.cc.
#include "fuzz/uring_connection/modelled_ring.h"

#include <cerrno>
#include <liburing.h>

using zelbor::fuzz::connection::ModelledRing;

extern "C" int io_uring_register_buf_ring(struct io_uring* ring, struct io_uring_buf_reg* reg,
                                          unsigned int) {
  ModelledRing* model = ModelledRing::owning(ring);
  if (model == nullptr) {
    return -ENOSYS;
  }
  model->register_buffers(*reg);
  return 0;
}

extern "C" int io_uring_register_files_sparse(struct io_uring* ring, unsigned nr) {
  ModelledRing* model = ModelledRing::owning(ring);
  if (model == nullptr) {
    return -ENOSYS;
  }
  model->register_files(nr);
  return 0;
}
