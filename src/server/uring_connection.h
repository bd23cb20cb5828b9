// One client connection under the io_uring transport: a multishot receive into the loop's
// provided buffers, one send in flight at a time, and the closing handshake, driving a
// ConnectionCore that does the HTTP work. Owned by one UringLoop and used only on its thread.
#pragma once

#include "http/connection_core.h"
#include "http/serve_settings.h"
#include "server/socket_output.h"

#include <cstdint>

namespace zelbor::server {

using http::ConnectionCore;
using http::CoreNeed;
using http::FileContents;
using http::LoopResources;

class UringLoop;
struct SendSlot;

class UringConnection {
public:
  // Takes the connected socket `fd`.
  UringConnection(UringLoop& loop, LoopResources& resources, int fd)
      : core_(resources), loop_(loop), fd_(fd) {}
  UringConnection(const UringConnection&) = delete;
  UringConnection& operator=(const UringConnection&) = delete;
  ~UringConnection();

  void start();
  // Completions of the operations this connection submitted.
  void on_receive(int result, std::uint32_t flags);
  void on_send(int result);
  void on_poll(std::uint32_t flags);
  // The read of the file the next request waits for has ended.
  void on_file_read(FileContents contents);
  // The next slice of work after the core yielded.
  void resume();
  // Closed, with no operation of its own left in flight: the loop may destroy it.
  bool reclaimable() const { return stage_ == Stage::closed && in_flight_ == 0; }

private:
  enum class Stage : std::uint8_t {
    serving,
    lingering, // our side is shut down: discard input until the client closes or acknowledges
    closed,
  };

  void run();
  void read_file();
  void arm_receive();
  void pause_receive();
  void submit_send(AfterFlush after);
  void start_closing();
  void check_acknowledged();
  void arm_poll();
  void close_now();

  ConnectionCore core_;
  UringLoop& loop_;
  SendSlot* send_ = nullptr; // the send in flight, if any
  int fd_;
  std::uint16_t file_read_ = 0; // the slot of the file read in flight, plus one; 0 for none
  std::uint8_t in_flight_ = 0;  // operations submitted whose last completion has not come
  Stage stage_ = Stage::serving;
  bool receive_armed_ : 1 = false;
  bool poll_armed_ : 1 = false;
  bool peer_closed_ : 1 = false;

public:
  // The loop's bookkeeping: whether it is queued to resume, or closed and waiting to be
  // destroyed. Beside the other flags, so that an idle connection stays small.
  bool queued : 1 = false;
  bool retired : 1 = false;
};

} // namespace zelbor::server
