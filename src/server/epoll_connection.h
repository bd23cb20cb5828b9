// One client connection under the epoll transport: the socket, its readiness and the closing
// handshake, driving a ConnectionCore that does the HTTP work. Owned by one event loop and used
// only on its thread.
#pragma once

#include "base/unique_fd.h"
#include "http/connection_core.h"
#include "http/loop_resources.h"
#include "server/closing_handshake.h"
#include "server/connection_roster.h"
#include "server/descriptor_reserve.h"
#include "server/next_step.h"
#include "server/socket_output.h"

#include <cstdint>

namespace zelbor::server {

using http::ConnectionCore;
using http::CoreNeed;
using http::LoopResources;

class EpollConnection {
public:
  using Outcome = ConnectionOutcome;

  // Takes the non-blocking socket of a connection just accepted.
  EpollConnection(LoopResources& resources, UniqueFd socket)
      : core_(resources), socket_(std::move(socket)) {}
  EpollConnection(const EpollConnection&) = delete;
  EpollConnection& operator=(const EpollConnection&) = delete;

  int fd() const { return socket_.get(); }
  // Each call that serves reads the page through the loop's `pages`, which holds a descriptor in
  // reserve for it; without one (nullptr), a full descriptor table fails the read.
  // Starts serving: what arrived with the connection is read at once.
  Outcome start(PageReader* pages = nullptr) { return run(pages); }
  // The events epoll reported for the socket (edge-triggered).
  Outcome on_events(std::uint32_t events, PageReader* pages = nullptr);
  // The next slice of work after Outcome::resume.
  Outcome resume(PageReader* pages = nullptr) {
    return stage_ == Stage::closed ? Outcome::finished : run(pages);
  }

private:
  using Stage = ClosingStage;

  Outcome run(PageReader* pages);
  bool receive(std::size_t& received);
  bool flush(AfterFlush after);
  template <class Connection> friend ConnectionOutcome start_closing(Connection& connection);
  bool peer_closed() const { return peer_closed_; }
  Outcome linger();
  Outcome close_now();

  // Its tail padding holds the small fields that follow.
  [[no_unique_address]] ConnectionCore core_;
  UniqueFd socket_;
  Stage stage_ = Stage::serving;
  // Readiness as the kernel last told it: set by an event (or on accepting, when anything the
  // client sent is worth one read), cleared only by EAGAIN or a read of 0.
  bool readable_ : 1 = true;
  bool writable_ : 1 = true;
  bool peer_closed_ : 1 = false;

public:
  // The loop's bookkeeping (ConnectionRoster). Beside the other flags, so that an idle
  // connection stays small.
  bool queued : 1 = false;
  bool retired : 1 = false;
};

} // namespace zelbor::server
