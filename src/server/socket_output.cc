/*
 * Drains an output queue into a socket by gathering, sending and consuming in rounds until it is
 * empty, blocked or failed.
 */
#include "server/socket_output.h"

#include <cerrno>
#include <sys/socket.h>

namespace zelbor::server {
namespace {

// Bounds one sendmsg, not the flush: 100 queued pieces need at least two rounds.
constexpr std::size_t kMaxVectors = 64;

} // namespace

FlushResult flush_to_socket(OutputQueue& output, int fd, AfterFlush after) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (after == AfterFlush::shut_down ? MSG_MORE : 0);
  while (!output.empty()) {
    iovec vectors[kMaxVectors];
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = output.gather(vectors, kMaxVectors);
    const ssize_t sent = ::sendmsg(fd, &message, flags);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        output.note_blocked();
        return FlushResult::would_block;
      }
      output.consume(0); // the send has ended: the queue is the connection's to drop
      return FlushResult::failed;
    }
    // After a short send the loop gathers again from the first unsent byte: 600 of 1,000 sent
    // leaves 400.
    output.consume(static_cast<std::size_t>(sent));
  }
  return FlushResult::done;
}

} // namespace zelbor::server
