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

// Whether the connection shuts down its sending side as soon as these bytes have gone.
enum class AfterFlush : std::uint8_t { keep_open, shut_down };

// Gather writes with sendmsg(MSG_NOSIGNAL), never a signal, until the queue is empty or the
// socket is full. Before `AfterFlush::shut_down` the bytes are sent with MSG_MORE: the kernel
// holds the last partial segment for the FIN that the shutdown adds to it, so the client gets
// the end of the reply and the end of the connection together and never has to close first,
// and the TIME_WAIT state stays with the server (RFC 9112, section 9.6) instead of using up the
// client's ports. The caller must shut the socket down (or close it) once this returns `done`.
FlushResult flush_to_socket(OutputQueue& output, int fd, AfterFlush after = AfterFlush::keep_open);

} // namespace zelbor::server
