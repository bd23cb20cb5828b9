// The same protocol as the epoll transport, driven by completions: a receive is armed while
// the core wants input, one send at a time carries everything queued (the core does not run
// while it is in flight, so the bytes it points at stay put), and closing goes in the stages
// of server/closing_handshake.h, the acknowledgement of our FIN arriving through a poll.
#include "server/uring_connection.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zelbor::server {
namespace {

// Input held while a send or a page read is in flight beyond which receiving pauses, so that a
// client that pipelines without reading cannot make the server buffer without bound: the
// multishot receive goes on bringing bytes while the core waits and is not asked. Not the epoll
// transport's 256 KiB slice, which bounds what one wake-up reads before the other connections'
// turn: here a receive brings one buffer, and the turn goes round every connection's.
constexpr std::size_t kPauseInputBytes = 64 * 1024;

// Replies larger than this are sent with a direct, non-blocking send first; below it the send
// through the ring is cheaper.
constexpr std::size_t kDirectSendBytes = 256 * 1024;

} // namespace

UringConnection::~UringConnection() {
  if (stage_ != ClosingStage::closed) {
    ::close(fd_);
  }
}

UringConnection::Outcome UringConnection::start() {
  // A client usually sends its request with its connection: reading it at once, rather than
  // through a receive that completes on the next turn, saves a round through the ring.
  const std::span<char> space = core_.input_space();
  const ssize_t got = space.empty() ? -1 : ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
  if (got > 0) {
    core_.commit_input(static_cast<std::size_t>(got));
    return run();
  }
  // Nothing yet: the receive brings the request in a provided buffer, so the room taken for
  // this read goes back now, or a client that never sends would hold it for good.
  core_.release_idle_state();
  arm_receive();
  return Outcome::wait;
}

void UringConnection::arm_receive() {
  if (!receive_armed_ && !peer_closed()) {
    port_.prepare_receive(this, fd_);
    receive_armed_ = true;
  }
}

void UringConnection::pause_receive() {
  if (receive_armed_) {
    port_.prepare_cancel(this, UringOp::receive);
  }
}

UringConnection::Outcome UringConnection::on_receive(int result, std::string_view bytes,
                                                     bool more) {
  if (!more) {
    receive_armed_ = false;
  }
  if (stage_ == ClosingStage::closed) {
    return Outcome::finished;
  }
  if (stage_ == ClosingStage::serving && !bytes.empty() && !core_.receive(bytes)) {
    return close_now(); // no memory for the input
  }
  if (result == 0) {
    core_.peer_closed();
  } else if (result < 0 && result != -ENOBUFS && result != -ECANCELED) {
    return close_now(); // reading failed: no reply
  }
  if (stage_ == ClosingStage::lingering) {
    return linger(); // what arrived is thrown away
  }
  if ((send_ != 0 || file_read_ != 0) && core_.buffered_input_bytes() > kPauseInputBytes) {
    pause_receive();
  }
  return run();
}

UringConnection::Outcome UringConnection::on_send(int result) {
  const std::size_t asked = port_.send_slot(send_).bytes;
  port_.give_back(send_);
  send_ = 0;
  const std::size_t sent = result < 0 ? 0 : static_cast<std::size_t>(result);
  core_.output().consume(sent); // the send has ended, whatever it did
  if (stage_ == ClosingStage::closed) {
    core_.discard(); // closed while the send was in flight: its replies go now
    return Outcome::finished;
  }
  if (result < 0) {
    return close_now(); // the client has gone: drop the reply, log nothing
  }
  if (sent < asked) {
    // The rest waits for the client to read: bodies still queued become shared references.
    core_.output().note_blocked();
  }
  return run();
}

UringConnection::Outcome UringConnection::on_poll(bool more) {
  if (!more) {
    poll_armed_ = false;
  }
  if (stage_ == ClosingStage::closed) {
    return Outcome::finished;
  }
  return linger();
}

void UringConnection::arm_poll() {
  if (!poll_armed_) {
    port_.prepare_poll(this, fd_);
    poll_armed_ = true;
  }
}

UringConnection::Outcome UringConnection::resume() {
  switch (stage_) {
  case ClosingStage::serving:
    return run();
  case ClosingStage::lingering:
    return Outcome::wait;
  case ClosingStage::closed:
    return Outcome::finished;
  }
  return Outcome::wait;
}

UringConnection::Outcome UringConnection::run() {
  // The completion of a send or of a file read comes back here.
  while (stage_ == ClosingStage::serving && send_ == 0 && file_read_ == 0) {
    const CoreNeed need = core_.advance();
    // Before a file is read the replies queued stay, so that pipelined replies leave together.
    if (need != CoreNeed::file && core_.has_output()) {
      const Outcome sent =
          submit_send(need == CoreNeed::close ? AfterFlush::shut_down : AfterFlush::keep_open);
      if (stage_ != ClosingStage::serving) {
        return sent;
      }
    }
    switch (next_step(need, send_ != 0)) {
    case NextStep::read_file:
      return read_file();
    case NextStep::close:
      return start_closing(*this);
    case NextStep::finish_sending:
      return Outcome::wait;
    case NextStep::wait_for_reader:
      pause_receive();
      return Outcome::wait;
    case NextStep::advance:
      continue;
    case NextStep::yield:
      return Outcome::resume;
    case NextStep::read:
      arm_receive();
      if (send_ == 0) {
        core_.release_idle_state();
      }
      return Outcome::wait;
    }
  }
  return stage_ == ClosingStage::closed ? Outcome::finished : Outcome::wait;
}

UringConnection::Outcome UringConnection::read_file() {
  std::uint16_t slot = 0;
  if (!port_.file_reads().start(*this, core_.file_wanted(), core_.file_buffer(), slot)) {
    return Outcome::resume; // no slot, or no room for one more buffer: tried again later
  }
  file_read_ = static_cast<std::uint16_t>(slot + 1);
  return Outcome::wait;
}

UringConnection::Outcome UringConnection::on_file_read(FileContents contents) {
  file_read_ = 0;
  core_.file_read(std::move(contents));
  return run();
}

UringConnection::Outcome UringConnection::submit_send(AfterFlush after) {
  // The last reply of a connection that closes is sent at once too, so that the shutdown
  // follows it in the same step and the FIN leaves with it: sent through the ring, the FIN
  // would follow a turn later, after the client had its whole reply and closed first, leaving
  // it the TIME_WAIT state and, with a connection per request, short of ports.
  if (after == AfterFlush::shut_down || core_.output().pending_bytes() > kDirectSendBytes) {
    // A large reply is offered to the socket at once: whatever it does not take waits for a
    // client that reads slowly, and its body is shared now, before this loop reads the page
    // for the next request, rather than once the ring reports a short send.
    switch (server::flush_to_socket(core_.output(), fd_, after)) {
    case FlushResult::failed:
      return close_now(); // the client has gone: drop the reply, log nothing
    case FlushResult::done:
      return Outcome::wait;
    case FlushResult::would_block:
      break;
    }
  }
  send_ = port_.take_send_slot();
  if (send_ == 0) {
    return close_now(); // no memory for the send
  }
  SendSlot& slot = port_.send_slot(send_);
  const std::size_t count = core_.output().gather(slot.vectors, SendSlot::kMaxVectors);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += slot.vectors[i].iov_len;
  }
  slot.bytes = bytes;
  slot.message = msghdr{};
  slot.message.msg_iov = slot.vectors;
  slot.message.msg_iovlen = count;
  port_.prepare_send(this, fd_, slot);
  return Outcome::wait;
}

// While it lingers the connection keeps a receive armed, whose input is thrown away, and a
// poll, which the acknowledgement of our FIN (following every reply byte) wakes; on loopback
// the acknowledgement is often there at once.
UringConnection::Outcome UringConnection::linger() {
  if (peer_closed() || all_acknowledged(fd_)) {
    return close_now();
  }
  arm_receive();
  // A multishot poll that the kernel ended is armed again: the acknowledgement that lets the
  // connection close can come only through the poll.
  arm_poll();
  return Outcome::wait;
}

UringConnection::Outcome UringConnection::close_now() {
  if (stage_ == ClosingStage::closed) {
    return Outcome::finished;
  }
  stage_ = ClosingStage::closed;
  if (receive_armed_) {
    port_.prepare_cancel(this, UringOp::receive);
  }
  if (poll_armed_) {
    port_.prepare_cancel(this, UringOp::poll);
  }
  if (send_ != 0) {
    port_.prepare_cancel(this, UringOp::send);
  }
  if (file_read_ != 0) {
    // The read runs to its end: its slot and buffer go back then, not with the connection.
    port_.file_reads().abandon(static_cast<std::uint16_t>(file_read_ - 1));
    file_read_ = 0;
  }
  // Closed through the ring, after the cancellations: the descriptor's number must not be
  // handed to a new connection while an operation prepared this turn still names it.
  port_.prepare_close(fd_);
  if (send_ == 0) {
    core_.discard();
  } else {
    core_.release_idle_state(); // the send in flight still reads the queue: dropped when it ends
  }
  return Outcome::finished;
}

} // namespace zelbor::server
