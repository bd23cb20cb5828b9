/*
 * Shuts down writing and asks the kernel how many sent bytes remain unacknowledged.
 */
#include "server/closing_handshake.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zelbor::server {

ClosingStage begin_closing(int fd, bool peer_closed) {
  if (peer_closed) {
    return ClosingStage::closed;
  }
  ::shutdown(fd, SHUT_WR);
  return ClosingStage::lingering;
}

bool all_acknowledged(int fd) {
  int bytes = 0;
  // A failed ioctl yields true, so lingering does not wait on it.
  return ::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes == 0;
}

} // namespace zelbor::server
