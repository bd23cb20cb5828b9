// One client connection under the io_uring transport: a multishot receive into the loop's
// provided buffers, one send in flight at a time, and the closing handshake, driving a
// ConnectionCore that does the HTTP work. It reaches the ring only through its loop's port,
// and every call tells the loop what to do with it next. Owned by one UringLoop and used only
// on its thread.
#pragma once

#include "http/connection_core.h"
#include "http/loop_resources.h"
#include "server/closing_handshake.h"
#include "server/connection_roster.h"
#include "server/next_step.h"
#include "server/socket_output.h"
#include "server/uring_port.h"

#include <cstdint>
#include <string_view>

namespace zelbor::server {

using http::ConnectionCore;
using http::CoreNeed;
using http::FileContents;
using http::LoopResources;

class UringConnection {
public:
  using Outcome = ConnectionOutcome;

  // Takes the connected socket `fd`.
  UringConnection(UringPort& port, LoopResources& resources, int fd)
      : core_(resources), fd_(fd), port_(port) {}
  UringConnection(const UringConnection&) = delete;
  UringConnection& operator=(const UringConnection&) = delete;
  ~UringConnection();

  Outcome start();
  // Completions of the operations this connection submitted. A receive hands over the bytes
  // it brought (the loop recycles their buffer afterwards); `more` is false when the kernel
  // ended the multishot operation with this completion.
  Outcome on_receive(int result, std::string_view bytes, bool more);
  Outcome on_send(int result);
  Outcome on_poll(bool more);
  // The read of the file the next request waits for has ended.
  Outcome on_file_read(FileContents contents);
  // The next slice of work after Outcome::resume.
  Outcome resume();
  // Closed, with no operation of its own left in flight: the loop may destroy it.
  bool reclaimable() const { return stage_ == ClosingStage::closed && in_flight() == 0; }

private:
  // Operations submitted whose last completion has not come: one receive, one poll and one
  // send at most (a page read runs to its end without the connection).
  unsigned in_flight() const {
    return unsigned{receive_armed_} + unsigned{poll_armed_} + (send_ != 0 ? 1U : 0U);
  }
  bool peer_closed() const { return core_.has_peer_closed(); }
  Outcome run();
  Outcome read_file();
  void arm_receive();
  void pause_receive();
  Outcome submit_send(AfterFlush after);
  template <class Connection> friend ConnectionOutcome start_closing(Connection& connection);
  int fd() const { return fd_; }
  Outcome linger();
  void arm_poll();
  Outcome close_now();

  // Its tail padding holds the small fields that follow.
  [[no_unique_address]] ConnectionCore core_;
  int fd_;
  UringPort& port_;
  std::uint32_t send_ = 0;      // the port's slot of the send in flight; 0 for none
  std::uint16_t file_read_ = 0; // the slot of the file read in flight, plus one; 0 for none
  ClosingStage stage_ : 2 = ClosingStage::serving;
  bool receive_armed_ : 1 = false;
  bool poll_armed_ : 1 = false;

public:
  // The loop's bookkeeping (ConnectionRoster). Beside the other flags, so that an idle
  // connection stays small.
  bool queued : 1 = false;
  bool retired : 1 = false;
};

} // namespace zelbor::server
