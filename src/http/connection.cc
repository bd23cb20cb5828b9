// The connection works "write first, poll later": replies to every request already buffered
// are queued, then sent in one gather write; only when the socket is full does it wait for
// EPOLLOUT, and while it waits it reads no further requests, so a client that does not read
// its replies cannot make the server queue without bound.
#include "http/connection.h"

#include "http/refusals.h"
#include "http/reply_writer.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelbor::http {
namespace {

// Replies queued beyond this are sent before more requests are read.
constexpr std::size_t kFlushThresholdBytes = 256 * 1024;
constexpr std::size_t kFlushThresholdSegments = 48;
// How much a closing connection reads and discards while waiting for the client's FIN, so that
// the kernel does not answer unread bytes with a reset that destroys the reply in flight.
constexpr std::uint64_t kLingerBytes = 1024 * 1024;

bool is_options_asterisk(const Request& request) {
  return request.form == TargetForm::asterisk && request.method == "OPTIONS";
}

} // namespace

Connection::Connection(LoopResources& resources, int fd) : resources_(resources), fd_(fd) {}

Connection::~Connection() {
  if (phase_ != Phase::closed) {
    close_now();
  }
}

void Connection::on_ready(std::uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    readable_ = true;
  }
  // While a reply waits for room in the socket, only a writable or failed socket is news.
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 || !write_blocked_) {
    drive();
  }
}

ConnectionState* Connection::state() {
  if (state_ == nullptr) {
    state_ = resources_.take_state();
  }
  return state_;
}

bool Connection::output_has_room() const {
  return state_ == nullptr || (state_->output.pending_bytes() < kFlushThresholdBytes &&
                               state_->output.segment_count() < kFlushThresholdSegments);
}

void Connection::drive() {
  while (phase_ != Phase::closed) {
    bool progressed = false;
    if (!write_blocked_) {
      while (phase_ <= Phase::drain_body && output_has_room() && process_input()) {
        progressed = true;
      }
    }
    if (has_output()) {
      switch (state_->output.flush(fd_)) {
      case OutputQueue::FlushResult::failed:
        close_now(); // the client has gone: drop the reply, log nothing
        return;
      case OutputQueue::FlushResult::would_block:
        write_blocked_ = true;
        return;
      case OutputQueue::FlushResult::done:
        break;
      }
    }
    write_blocked_ = false;
    if (phase_ == Phase::closing) {
      start_closing();
      continue;
    }
    if (phase_ == Phase::linger) {
      if (!linger()) {
        return;
      }
      continue;
    }
    if (progressed) {
      continue;
    }
    if (peer_closed_) {
      // No more requests can come; a partial head gets no reply.
      close_now();
      return;
    }
    if (!readable_) {
      release_idle_state();
      return;
    }
    if (!read_more()) {
      return;
    }
  }
}

bool Connection::read_more() {
  if (state() == nullptr) {
    close_now();
    return false;
  }
  if (!ensure_input_buffer()) {
    return false;
  }
  Buffer& input = state_->input;
  if (input.space() < input.capacity() / 4) {
    input.compact();
  }
  if (input.space() == 0) {
    // Only an incomplete head fills the buffer: bodies are consumed as they arrive. Grow up
    // to one byte past the head limit, which is enough to tell that the head is too large.
    const std::size_t limit = resources_.settings.head_limit_bytes() + 1;
    const std::size_t wanted = std::min(limit, input.capacity() * 2);
    if (wanted <= input.capacity() || !input.reserve(wanted)) {
      close_now();
      return false;
    }
  }
  const std::size_t space = input.space();
  while (true) {
    const ssize_t received = ::recv(fd_, input.end(), space, 0);
    if (received > 0) {
      input.commit(static_cast<std::size_t>(received));
      // On a stream socket a short read means the receive queue is empty for now; any byte
      // that arrives later raises a new edge.
      if (static_cast<std::size_t>(received) < space) {
        readable_ = false;
      }
      return true;
    }
    if (received == 0) {
      peer_closed_ = true;
      readable_ = false;
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return true;
    }
    close_now(); // reading failed: no reply
    return false;
  }
}

bool Connection::process_input() {
  if (!has_input()) {
    return false;
  }
  switch (phase_) {
  case Phase::head:
    return process_head();
  case Phase::chunked_body:
    return process_chunked_body();
  case Phase::drain_body:
    return process_drain();
  default:
    return false;
  }
}

bool Connection::process_head() {
  ConnectionState& current = *state_;
  const std::size_t limit = resources_.settings.head_limit_bytes();
  // Only the first limit + 1 bytes can hold an acceptable head; looking no further makes the
  // outcome independent of how much has arrived behind them.
  const std::string_view data = current.input.view().substr(0, limit + 1);
  const HeadScan scan = find_head_end(data, current.scanned);
  if (scan.start > 0) {
    // Empty lines before a request line are ignored (RFC 9112, section 2.2). Dropping them at
    // once keeps them out of the head's size limit however they arrive.
    current.input.drop_front(scan.start);
    current.scanned = current.scanned > scan.start ? current.scanned - scan.start : 0;
    return true;
  }
  if (scan.kind == HeadScan::Kind::malformed) {
    refuse(RequestError::malformed);
    return true;
  }
  if (scan.kind == HeadScan::Kind::incomplete) {
    if (data.size() > limit) {
      refuse(RequestError::header_too_large);
      return true;
    }
    return false;
  }
  if (scan.length > limit) {
    refuse(RequestError::header_too_large);
    return true;
  }
  current.scanned = 0;
  Request request;
  const std::string_view head = data.substr(0, scan.length);
  if (const RequestError error = parse_request_head(head, request); error != RequestError::none) {
    refuse(error);
    return true;
  }
  begin_body(request, scan.length);
  return true;
}

void Connection::begin_body(const Request& request, std::size_t head_bytes) {
  ConnectionState& current = *state_;
  const std::uint64_t read_by_handler = is_options_asterisk(request) ? kOptionsBodyReadBytes : 0;
  switch (request.framing) {
  case BodyFraming::none:
    answer(request, false);
    current.input.drop_front(head_bytes);
    break;
  case BodyFraming::content_length: {
    const std::uint64_t unread =
        request.content_length - std::min(request.content_length, read_by_handler);
    // A client that asked for 100-continue may never send the body we did not ask for, so
    // the connection cannot be reused after the reply.
    const bool too_large = unread > kMaxDrainBytes || request.expect_continue;
    answer(request, too_large);
    current.input.drop_front(head_bytes);
    current.body_left = request.content_length;
    phase_ = Phase::drain_body;
    break;
  }
  case BodyFraming::chunked:
    if (request.expect_continue) {
      answer(request, true);
      current.input.drop_front(head_bytes);
      break;
    }
    // The reply's framing depends on whether the body ends within the drain limit, so the
    // request is answered once the body has been read (or has grown past that limit).
    current.held_head.assign(current.input.data(), head_bytes);
    current.chunked_limit = kMaxDrainBytes + read_by_handler;
    current.chunked = ChunkedDecoder{};
    current.input.drop_front(head_bytes);
    phase_ = Phase::chunked_body;
    return;
  }
  if (close_after_reply_) {
    phase_ = Phase::closing;
    unread_input_ = request.framing != BodyFraming::none || current.input.size() > 0;
  }
}

bool Connection::process_chunked_body() {
  ConnectionState& current = *state_;
  std::size_t consumed = 0;
  const ChunkedDecoder::Status status = current.chunked.feed(current.input.view(), consumed);
  current.input.drop_front(consumed);
  if (status == ChunkedDecoder::Status::malformed) {
    refuse(RequestError::malformed);
    return true;
  }
  const bool too_large = current.chunked.payload_bytes() > current.chunked_limit;
  if (status == ChunkedDecoder::Status::need_more && !too_large) {
    return consumed > 0;
  }
  const std::string head = std::move(current.held_head);
  current.held_head = std::string{};
  Request request;
  if (parse_request_head(head, request) != RequestError::none) {
    refuse(RequestError::malformed); // cannot happen: this head parsed before
    return true;
  }
  answer(request, status != ChunkedDecoder::Status::done);
  if (close_after_reply_) {
    phase_ = Phase::closing;
    unread_input_ = true;
  } else {
    phase_ = Phase::head;
  }
  return true;
}

bool Connection::process_drain() {
  ConnectionState& current = *state_;
  const auto take =
      static_cast<std::size_t>(std::min<std::uint64_t>(current.body_left, current.input.size()));
  current.input.drop_front(take);
  current.body_left -= take;
  if (current.body_left == 0) {
    phase_ = Phase::head;
  }
  return true;
}

void Connection::answer(const Request& request, bool unread_body_too_large) {
  ReplyContext context;
  context.version_minor = request.version_minor;
  context.head_request = request.is_head();
  context.client_close = request.connection_close;
  context.client_keep_alive = request.connection_keep_alive;
  context.unread_body_too_large = unread_body_too_large;
  ReplyWriter reply(*this, context);
  if (is_options_asterisk(request)) {
    // OPTIONS * asks about the server itself (RFC 9110, section 9.3.7): answered here.
    reply.headers().set("Content-Length", "0");
    reply.set_status(200);
  } else {
    resources_.settings.router->serve(reply, request);
  }
  reply.finish();
  if (reply.close_after_reply() || state_ == nullptr || state_->output.out_of_memory()) {
    close_after_reply_ = true;
  }
}

void Connection::refuse(RequestError error) {
  append(refusal_for(error));
  phase_ = Phase::closing;
  unread_input_ = true;
}

void Connection::start_closing() {
  if (peer_closed_ || !unread_input_ || state() == nullptr) {
    close_now();
    return;
  }
  // Shut down our side and wait for the client to close, discarding what it still sends.
  ::shutdown(fd_, SHUT_WR);
  phase_ = Phase::linger;
  state_->linger_budget = kLingerBytes;
}

bool Connection::ensure_input_buffer() {
  Buffer& input = state_->input;
  if (!input) {
    input = resources_.input_pool.acquire();
    if (!input) {
      close_now();
      return false;
    }
  }
  return true;
}

bool Connection::linger() {
  if (!ensure_input_buffer()) {
    return false;
  }
  Buffer& input = state_->input;
  while (true) {
    input.clear();
    const ssize_t received = ::recv(fd_, input.data(), input.capacity(), 0);
    if (received > 0) {
      const auto bytes = static_cast<std::uint64_t>(received);
      if (bytes >= state_->linger_budget) {
        close_now();
        return false;
      }
      state_->linger_budget -= bytes;
      continue;
    }
    if (received < 0 && errno == EINTR) {
      continue;
    }
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      input = Buffer{};
      return false;
    }
    close_now();
    return false;
  }
}

void Connection::close_now() {
  if (phase_ == Phase::closed) {
    return;
  }
  ::close(fd_);
  phase_ = Phase::closed;
  if (state_ != nullptr) {
    resources_.return_state(state_);
    state_ = nullptr;
  }
}

void Connection::release_idle_state() {
  if (state_ == nullptr) {
    return;
  }
  if (phase_ == Phase::head && state_->input.size() == 0 && state_->output.empty()) {
    resources_.return_state(state_);
    state_ = nullptr;
  } else if (state_->input.size() == 0) {
    state_->input = Buffer{};
  }
}

void Connection::append(std::string_view bytes) {
  if (ConnectionState* current = state(); current != nullptr) {
    current->output.append(bytes);
  }
}

void Connection::append(Buffer&& bytes) {
  if (ConnectionState* current = state(); current != nullptr) {
    current->output.append(std::move(bytes));
  }
}

Buffer Connection::acquire_buffer() {
  return resources_.page_pool.acquire();
}

std::string_view Connection::date() {
  return resources_.date.text();
}

} // namespace zelbor::http
