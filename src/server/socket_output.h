// Sending a connection's queued replies on a non-blocking socket, as far as it takes them.
#pragma once

#include "http/output_queue.h"

#include <cstdint>

namespace zelbor::server {

using http::OutputQueue;

enum class FlushResult : std::uint8_t {
  done,        // everything has gone
  would_block, // the socket is full; the bodies left now wait as shared references
  failed,      // the peer has gone
};

// Gather writes with sendmsg(MSG_NOSIGNAL), never a signal, until the queue is empty or the
// socket is full.
FlushResult flush_to_socket(OutputQueue& output, int fd);

} // namespace zelbor::server
