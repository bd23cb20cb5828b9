// How a connection closes after its last reply, whatever its transport, following RFC 9112,
// section 9.6: when the client has already closed its side, everything it sent has been read
// and the socket closes at once, which sends a FIN after the replies still in the kernel's
// queue, never a reset. Otherwise our side is shut down and the connection lingers: input is
// read and thrown away, and the socket closes once the client has closed too or every reply
// byte and our FIN have been acknowledged, so that late client bytes never meet a closed
// socket whose reset would destroy a reply still in flight.
#pragma once

#include "server/connection_roster.h"

#include <cstdint>

namespace zelbor::server {

enum class ClosingStage : std::uint8_t {
  serving,
  lingering, // our side is shut down: discard input until the client closes or acknowledges
  closed,
};

// After the last reply has left for the kernel: `closed` when the socket is to be closed now,
// `lingering` once writing has been shut down on `fd`.
ClosingStage begin_closing(int fd, bool peer_closed);

// Whether every byte sent on `fd`, our FIN included, has been acknowledged (or that cannot be
// told), so that a lingering connection may close.
bool all_acknowledged(int fd);

// The first step of closing once the last reply has left for the kernel, the same under every
// transport: the connection gives back its request state, then closes at once or lingers.
// `Connection` befriends this for its core, descriptor, peer_closed(), stage and next steps.
template <class Connection> ConnectionOutcome start_closing(Connection& connection) {
  connection.core_.release_idle_state();
  if (begin_closing(connection.fd(), connection.peer_closed()) == ClosingStage::closed) {
    return connection.close_now();
  }
  connection.stage_ = ClosingStage::lingering;
  return connection.linger();
}

} // namespace zelbor::server
