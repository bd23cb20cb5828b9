// The same protocol as the epoll transport, driven by completions: a receive is armed while
// the core wants input, one send at a time carries everything queued (the core does not run
// while it is in flight, so the bytes it points at stay put), and closing follows RFC 9112,
// section 9.6: our side is shut down, input is discarded, and the socket is closed once the
// client has closed too or every reply byte and our FIN have been acknowledged.
#include "server/uring_connection.h"

#include "server/socket_output.h"
#include "server/uring_loop.h"

#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelbor::server {
namespace {

// Input held while a send is in flight beyond which receiving pauses, so that a client that
// pipelines without reading cannot make the server buffer without bound.
constexpr std::size_t kPauseInputBytes = 64 * 1024;

// Replies larger than this are sent with a direct, non-blocking send first. Below it the send
// through the ring is cheaper: a 64 KiB page (chunked, so a little more) served 7% more
// requests a second through the ring than with the direct send first.
constexpr std::size_t kDirectSendBytes = 256 * 1024;

int unacknowledged_bytes(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

} // namespace

UringConnection::~UringConnection() {
  if (stage_ != Stage::closed) {
    ::close(fd_);
  }
}

void UringConnection::start() {
  // A client usually sends its request with its connection: reading it at once, rather than
  // through a receive that completes on the next turn, saves a round through the ring.
  const std::span<char> space = core_.input_space();
  const ssize_t got = space.empty() ? -1 : ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
  if (got > 0) {
    core_.commit_input(static_cast<std::size_t>(got));
    run();
    return;
  }
  // Nothing yet: the receive brings the request in a provided buffer, so the room taken for
  // this read goes back now, or a client that never sends would hold it for good.
  core_.release_idle_state();
  arm_receive();
}

void UringConnection::arm_receive() {
  if (!receive_armed_ && !peer_closed_) {
    loop_.prepare_receive(*this, fd_);
    receive_armed_ = true;
    ++in_flight_;
  }
}

void UringConnection::pause_receive() {
  if (receive_armed_) {
    loop_.prepare_cancel(*this, UringOp::receive);
  }
}

void UringConnection::on_receive(int result, std::uint32_t flags) {
  if ((flags & IORING_CQE_F_MORE) == 0) {
    receive_armed_ = false;
    --in_flight_;
  }
  bool received = true;
  if ((flags & IORING_CQE_F_BUFFER) != 0) {
    if (result > 0 && stage_ == Stage::serving) {
      received = core_.receive(loop_.provided_buffer(flags, result));
    }
    loop_.recycle_buffer(flags); // back at once: an idle connection holds no buffer
  }
  if (stage_ == Stage::closed) {
    return;
  }
  if (result == 0) {
    peer_closed_ = true;
    core_.peer_closed();
  } else if (result < 0 && result != -ENOBUFS && result != -ECANCELED) {
    close_now(); // reading failed: no reply
    return;
  }
  if (!received) {
    close_now(); // no memory for the input
    return;
  }
  if (stage_ == Stage::lingering) {
    if (peer_closed_) {
      close_now();
    } else {
      arm_receive();
    }
    return;
  }
  if ((send_ != nullptr || file_read_ != 0) && core_.buffered_input_bytes() > kPauseInputBytes) {
    pause_receive();
  }
  run();
}

void UringConnection::on_send(int result) {
  --in_flight_;
  SendSlot* finished = send_;
  send_ = nullptr;
  if (stage_ == Stage::closed) {
    loop_.give_back(finished);
    return;
  }
  if (result < 0) {
    loop_.give_back(finished);
    close_now(); // the client has gone: drop the reply, log nothing
    return;
  }
  const auto sent = static_cast<std::size_t>(result);
  const bool socket_full = sent < finished->bytes;
  loop_.give_back(finished);
  core_.output().consume(sent);
  if (socket_full) {
    // The rest waits for the client to read: bodies still queued become shared references.
    core_.output().note_blocked();
  }
  run();
}

void UringConnection::on_poll(std::uint32_t flags) {
  if ((flags & IORING_CQE_F_MORE) == 0) {
    poll_armed_ = false;
    --in_flight_;
  }
  if (stage_ == Stage::lingering) {
    check_acknowledged();
    // A multishot poll that the kernel ended is armed again: while the connection lingers,
    // the acknowledgement that lets it close can come only through the poll.
    arm_poll();
  }
}

void UringConnection::arm_poll() {
  if (stage_ == Stage::lingering && !poll_armed_) {
    loop_.prepare_poll(*this, fd_);
    poll_armed_ = true;
    ++in_flight_;
  }
}

void UringConnection::resume() {
  if (stage_ == Stage::serving) {
    run();
  }
}

void UringConnection::run() {
  // The completion of a send or of a file read comes back here.
  while (stage_ == Stage::serving && send_ == nullptr && file_read_ == 0) {
    const CoreNeed need = core_.advance();
    if (need == CoreNeed::file) {
      // The replies queued before stay until the file has been read, so that pipelined
      // replies leave together.
      read_file();
      return;
    }
    if (core_.has_output()) {
      submit_send(need == CoreNeed::close ? AfterFlush::shut_down : AfterFlush::keep_open);
      if (stage_ != Stage::serving) {
        return;
      }
    }
    switch (need) {
    case CoreNeed::close:
      if (send_ == nullptr) {
        start_closing();
      }
      return;
    case CoreNeed::yield:
      loop_.queue(*this);
      return;
    case CoreNeed::output:
      if (send_ == nullptr) {
        continue; // the socket took it all at once
      }
      pause_receive(); // stop reading while the client does not read
      return;
    case CoreNeed::input:
      arm_receive();
      if (send_ == nullptr) {
        core_.release_idle_state();
      }
      return;
    case CoreNeed::file:
      return;
    }
  }
}

void UringConnection::read_file() {
  std::uint16_t slot = 0;
  if (!loop_.file_reads().start(*this, core_.file_wanted(), core_.file_buffer(), slot)) {
    loop_.queue(*this); // no slot, or no room for one more buffer: tried again at the turn's end
    return;
  }
  file_read_ = static_cast<std::uint16_t>(slot + 1);
}

void UringConnection::on_file_read(FileContents contents) {
  file_read_ = 0;
  core_.file_read(std::move(contents));
  run();
}

void UringConnection::submit_send(AfterFlush after) {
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
      close_now(); // the client has gone: drop the reply, log nothing
      return;
    case FlushResult::done:
      return;
    case FlushResult::would_block:
      break;
    }
  }
  send_ = loop_.take_send_slot();
  if (send_ == nullptr) {
    close_now(); // no memory for the send
    return;
  }
  const std::size_t count = core_.output().gather(send_->vectors, SendSlot::kMaxVectors);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += send_->vectors[i].iov_len;
  }
  send_->bytes = bytes;
  send_->message = msghdr{};
  send_->message.msg_iov = send_->vectors;
  send_->message.msg_iovlen = count;
  loop_.prepare_send(*this, fd_, *send_);
  ++in_flight_;
}

void UringConnection::start_closing() {
  core_.release_idle_state();
  if (peer_closed_) {
    // Everything the client sent has been read, so closing sends a FIN after the replies
    // still in the kernel's queue, never a reset.
    close_now();
    return;
  }
  ::shutdown(fd_, SHUT_WR);
  stage_ = Stage::lingering;
  check_acknowledged(); // on loopback the acknowledgement is often there at once
  if (stage_ == Stage::closed) {
    return;
  }
  arm_receive();
  // The acknowledgement of our FIN, which follows every reply byte, wakes the poll.
  arm_poll();
}

void UringConnection::check_acknowledged() {
  if (unacknowledged_bytes(fd_) == 0) {
    close_now();
  }
}

void UringConnection::close_now() {
  if (stage_ == Stage::closed) {
    return;
  }
  stage_ = Stage::closed;
  if (receive_armed_) {
    loop_.prepare_cancel(*this, UringOp::receive);
  }
  if (poll_armed_) {
    loop_.prepare_cancel(*this, UringOp::poll);
  }
  if (send_ != nullptr) {
    loop_.prepare_cancel(*this, UringOp::send);
  }
  if (file_read_ != 0) {
    // The read runs to its end: its slot and buffer go back then, not with the connection.
    loop_.file_reads().abandon(static_cast<std::uint16_t>(file_read_ - 1));
    file_read_ = 0;
  }
  // Closed through the ring, after the cancellations: the descriptor's number must not be
  // handed to a new connection while an operation prepared this turn still names it.
  loop_.prepare_close(fd_);
  core_.release_idle_state();
  loop_.retire(*this);
}

} // namespace zelbor::server
