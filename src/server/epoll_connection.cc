// Write first, poll later: the replies the core queued are sent at once, and only a send that
// would block makes the connection wait for EPOLLOUT. Closing goes in the stages of
// server/closing_handshake.h, the acknowledgement of our FIN waking the socket.
#include "server/epoll_connection.h"

#include "server/page_file.h"
#include "server/socket_output.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace zelbor::server {
namespace {

// Bytes received per slice of work, so that a client that keeps sending cannot hold up the
// other connections of its loop.
constexpr std::size_t kSliceBytes = 256 * 1024;

} // namespace

EpollConnection::Outcome EpollConnection::on_events(std::uint32_t events, PageReader* pages) {
  if (stage_ == Stage::closed) {
    return Outcome::finished;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    readable_ = true;
  }
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
    writable_ = true;
  }
  if (queued) {
    return Outcome::resume; // it gets its next slice with the others at the turn's end
  }
  return run(pages);
}

EpollConnection::Outcome EpollConnection::run(PageReader* pages) {
  std::size_t received = 0;
  while (stage_ == Stage::serving) {
    const CoreNeed need = core_.advance();
    // Before a file is read the replies queued stay, so that pipelined replies leave together.
    if (need != CoreNeed::file && core_.has_output() && writable_ &&
        !flush(need == CoreNeed::close ? AfterFlush::shut_down : AfterFlush::keep_open)) {
      return close_now(); // the client has gone: drop the reply, log nothing
    }
    switch (next_step(need, core_.has_output())) {
    case NextStep::read_file:
      core_.file_read(pages != nullptr ? pages->read(core_.file_wanted(), core_.file_buffer())
                                       : read_whole_file(core_.file_wanted(), core_.file_buffer()));
      continue;
    case NextStep::close:
      return start_closing(*this);
    case NextStep::finish_sending: // the rest of the replies go once the socket has room
    case NextStep::wait_for_reader:
      return Outcome::wait;
    case NextStep::advance:
      continue;
    case NextStep::yield:
      return Outcome::resume;
    case NextStep::read:
      break;
    }
    if (!readable_) {
      core_.release_idle_state();
      return Outcome::wait;
    }
    if (received >= kSliceBytes) {
      return Outcome::resume;
    }
    if (!receive(received)) {
      return close_now(); // reading failed, or no memory to read into: no reply
    }
  }
  return stage_ == Stage::lingering ? linger() : Outcome::finished;
}

bool EpollConnection::receive(std::size_t& received) {
  const std::span<char> space = core_.input_space();
  if (space.empty()) {
    return false;
  }
  while (true) {
    const ssize_t got = ::recv(socket_.get(), space.data(), space.size(), 0);
    if (got > 0) {
      core_.commit_input(static_cast<std::size_t>(got));
      received += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      readable_ = false;
      peer_closed_ = true;
      core_.peer_closed();
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return true;
    }
    return false;
  }
}

bool EpollConnection::flush(AfterFlush after) {
  switch (flush_to_socket(core_.output(), socket_.get(), after)) {
  case FlushResult::failed:
    return false;
  case FlushResult::would_block:
    writable_ = false;
    return true;
  case FlushResult::done:
    return true;
  }
  return true;
}

EpollConnection::Outcome EpollConnection::linger() {
  char discarded[16 * 1024];
  std::size_t received = 0;
  while (!peer_closed_ && !all_acknowledged(socket_.get())) {
    if (!readable_) {
      // The acknowledgement of our FIN, which follows every reply byte, wakes the socket.
      return Outcome::wait;
    }
    while (readable_ && !peer_closed_) {
      if (received >= kSliceBytes) {
        return Outcome::resume;
      }
      const ssize_t got = ::recv(socket_.get(), discarded, sizeof discarded, 0);
      if (got > 0) {
        received += static_cast<std::size_t>(got);
      } else if (got == 0) {
        peer_closed_ = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable_ = false;
      } else if (errno != EINTR) {
        return close_now();
      }
    }
  }
  return close_now();
}

EpollConnection::Outcome EpollConnection::close_now() {
  socket_.reset();
  stage_ = Stage::closed;
  core_.discard();
  return Outcome::finished;
}

} // namespace zelbor::server
