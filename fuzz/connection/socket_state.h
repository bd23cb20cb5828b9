// What the connection fuzzers' models of TCP ask of the server's end of the socket pair.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace zelbor::fuzz::connection {

// Bytes the server wrote that the client has not read yet.
inline int unread_by_client(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

inline bool has_room(int fd) {
  pollfd poll_fd{fd, POLLOUT, 0};
  return ::poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & POLLOUT) != 0;
}

} // namespace zelbor::fuzz::connection
