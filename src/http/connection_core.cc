// Replies to every complete request already buffered are queued in one go, so that pipelined
// replies leave in one gather write; once the queue passes the flush threshold the core asks
// for it to be sent before it reads further requests, so a client that does not read its
// replies cannot make the server queue without bound.
#include "http/connection_core.h"

#include "http/refusals.h"
#include "http/reply_sink.h"
#include "http/reply_writer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace zelbor::http {
namespace {

// Replies queued beyond this are sent before more requests are read.
constexpr std::size_t kFlushThresholdBytes = 256 * 1024;
constexpr std::size_t kFlushThresholdSegments = 48;

// The reply writer's view of a connection: its bytes go to the connection's output queue, and
// its buffers and the date come from the loop.
class QueueSink final : public ReplySink {
public:
  QueueSink(OutputQueue& output, LoopResources& resources)
      : output_(output), resources_(resources) {}

  void append(std::string_view bytes) override { output_.append(bytes); }
  void append(Buffer&& bytes) override { output_.append(std::move(bytes)); }
  Buffer acquire_buffer() override { return resources_.page_pool.acquire(); }
  std::string_view date() override { return resources_.date.text(); }

private:
  OutputQueue& output_;
  LoopResources& resources_;
};

} // namespace

ConnectionCore::~ConnectionCore() {
  if (state_ != nullptr) {
    resources_.return_state(state_);
  }
}

ConnectionState* ConnectionCore::state() {
  if (state_ == nullptr) {
    state_ = resources_.take_state();
    if (state_ == nullptr) {
      out_of_memory_ = true;
    }
  }
  return state_;
}

bool ConnectionCore::ensure_input_buffer() {
  if (state() == nullptr) {
    return false;
  }
  Buffer& input = state_->input;
  if (!input) {
    input = resources_.input_pool.acquire();
    if (!input) {
      out_of_memory_ = true;
      return false;
    }
  }
  return true;
}

std::span<char> ConnectionCore::input_space() {
  thread_.check();
  offer_.withdraw();
  if (!ensure_input_buffer()) {
    return {};
  }
  Buffer& input = state_->input;
  if (input.space() < input.capacity() / 4) {
    input.compact();
  }
  if (input.space() == 0) {
    // Complete requests are answered before more is read and bodies are consumed as they
    // arrive, so only an incomplete head fills the buffer. Growing to one byte past the head
    // limit is enough to tell that the head is too large.
    const std::size_t limit = resources_.settings.head_limit_bytes() + 1;
    const std::size_t wanted = std::min(limit, input.capacity() * 2);
    if (wanted <= input.capacity() || !input.reserve(wanted)) {
      out_of_memory_ = true;
      return {};
    }
  }
  offer_.offer(input.space());
  return {input.end(), input.space()};
}

void ConnectionCore::commit_input(std::size_t bytes) {
  thread_.check();
  offer_.fill(bytes);
  state_->input.commit(bytes);
}

bool ConnectionCore::receive(std::string_view bytes) {
  thread_.check();
  offer_.withdraw();
  if (phase_ == Phase::closing) {
    return true; // nothing more is read: the bytes are thrown away
  }
  if (!ensure_input_buffer()) {
    return false;
  }
  Buffer& input = state_->input;
  if (input.space() < bytes.size()) {
    input.compact();
  }
  // Bytes that arrived while earlier requests wait are all kept: the transport stops
  // receiving once it holds enough, and a head over the limit is refused on the next advance.
  if (input.space() < bytes.size() &&
      !input.reserve(std::max(input.capacity() * 2, input.size() + bytes.size()))) {
    out_of_memory_ = true;
    return false;
  }
  std::copy_n(bytes.data(), bytes.size(), input.end());
  input.commit(bytes.size());
  return true;
}

void ConnectionCore::peer_closed() {
  thread_.check();
  offer_.withdraw();
  peer_closed_ = true;
}

bool ConnectionCore::output_has_room() const {
  return state_ == nullptr || (state_->output.pending_bytes() < kFlushThresholdBytes &&
                               state_->output.segment_count() < kFlushThresholdSegments);
}

CoreNeed ConnectionCore::advance() {
  thread_.check();
  offer_.withdraw();
  ZELBOR_EXPECT(state_ == nullptr || !state_->output.lent(),
                "advance() while a send of the output is in flight");
  while (phase_ != Phase::closing && !out_of_memory_) {
    if (!output_has_room()) {
      // The slice goes on once the queue is sent: with large replies the queue passes its
      // threshold before the slice is used up, and a client that reads as fast as the replies
      // come would otherwise keep its loop to itself for as long as its pipeline lasts.
      return CoreNeed::output;
    }
    if (answered_ == kRequestsPerSlice) {
      answered_ = 0;
      return CoreNeed::yield;
    }
    if (!process_input()) {
      break;
    }
  }
  if (!out_of_memory_ && waiting_for_file()) {
    // The slice goes on once the file has been read, so that it still ends after its
    // sixteen requests when every one of them waits for a read.
    return CoreNeed::file;
  }
  answered_ = 0; // the input is used up: what arrives next starts a slice of its own
  if (out_of_memory_ || (state_ != nullptr && state_->output.out_of_memory())) {
    // A reply that could not be queued whole must not be followed by another one.
    phase_ = Phase::closing;
  }
  if (phase_ == Phase::closing || peer_closed_) {
    // After the peer's FIN only complete requests are answered; a partial one gets no reply
    // (RFC 9112, section 9.6).
    phase_ = Phase::closing;
    return CoreNeed::close;
  }
  return CoreNeed::input;
}

bool ConnectionCore::process_input() {
  if (phase_ == Phase::answer_held) {
    return process_held(); // the body is used up: there may be no input left
  }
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
  case Phase::answer_held:
  case Phase::closing:
    return false;
  }
  return false;
}

bool ConnectionCore::process_head() {
  ConnectionState& current = *state_;
  if (current.waiting_head_bytes != 0) {
    if (current.input.data() == current.waiting_head_at) {
      if (!current.file) {
        return false; // still waiting
      }
      begin_body(current.request, std::exchange(current.waiting_head_bytes, 0));
      return true;
    }
    current.waiting_head_bytes = 0; // moved: read again below
  }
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
  Request& request = current.request;
  const std::string_view head = data.substr(0, scan.length);
  if (const RequestError error = parse_request_head(head, request); error != RequestError::none) {
    refuse(error);
    return true;
  }
  // A request answered before its body waits for its file with its head still buffered, and
  // is answered as parsed once the file has come, or read again if input that arrived
  // meanwhile moved the head.
  const bool answered_now = request.framing != BodyFraming::chunked || request.expect_continue;
  if (answered_now && !file_ready_for(request)) {
    current.waiting_head_bytes = scan.length;
    current.waiting_head_at = current.input.data();
    return false;
  }
  begin_body(request, scan.length);
  return true;
}

bool ConnectionCore::file_ready_for(const Request& request) {
  ConnectionState& current = *state_;
  if (current.file) {
    return true;
  }
  current.file_wanted = resources_.settings.handler->file_to_read(request);
  return current.file_wanted == nullptr;
}

bool ConnectionCore::waiting_for_file() const {
  return state_ != nullptr && state_->file_wanted != nullptr && !state_->file;
}

void ConnectionCore::file_read(FileContents contents) {
  thread_.check();
  state_->file.emplace(std::move(contents));
}

void ConnectionCore::begin_body(const Request& request, std::size_t head_bytes) {
  ConnectionState& current = *state_;
  const std::uint64_t allowance = resources_.settings.handler->body_drain_allowance(request);
  bool close = false;
  switch (request.framing) {
  case BodyFraming::none:
    close = answer(request, false);
    current.input.drop_front(head_bytes);
    break;
  case BodyFraming::content_length: {
    const std::uint64_t unread =
        request.content_length - std::min(request.content_length, allowance);
    // A client that asked for 100-continue may never send the body we did not ask for, so
    // the connection cannot be reused after the reply.
    const bool too_large = unread > kMaxDrainBytes || request.expect_continue;
    close = answer(request, too_large);
    current.input.drop_front(head_bytes);
    current.body_left = request.content_length;
    phase_ = Phase::drain_body;
    break;
  }
  case BodyFraming::chunked:
    if (request.expect_continue) {
      close = answer(request, true);
      current.input.drop_front(head_bytes);
      break;
    }
    // The reply's framing depends on whether the body ends within the drain limit, so the
    // request is answered once the body has been read (or has grown past that limit).
    hold(request, head_bytes);
    current.chunked_limit = kMaxDrainBytes + allowance;
    current.chunked = ChunkedDecoder{};
    current.input.drop_front(head_bytes);
    phase_ = Phase::chunked_body;
    return;
  }
  if (close) {
    phase_ = Phase::closing;
  }
}

bool ConnectionCore::process_chunked_body() {
  ConnectionState& current = *state_;
  std::size_t consumed = 0;
  const ChunkedDecoder::Status status =
      current.chunked.feed(current.input.view(), consumed, current.chunked_limit);
  current.input.drop_front(consumed);
  if (status == ChunkedDecoder::Status::malformed) {
    refuse(RequestError::malformed);
    return true;
  }
  // The decoder stops one byte past the limit, so a body that ends there closes the connection
  // like one that never ends, whatever followed it and however it arrived.
  const bool too_large = current.chunked.payload_bytes() > current.chunked_limit;
  if (status == ChunkedDecoder::Status::need_more && !too_large) {
    return consumed > 0;
  }
  current.held_too_large = too_large;
  phase_ = Phase::answer_held;
  return true;
}

void ConnectionCore::hold(const Request& request, std::size_t head_bytes) {
  ConnectionState& current = *state_;
  current.held_head.assign(current.input.data(), head_bytes);
  const auto from = reinterpret_cast<std::uintptr_t>(current.input.data());
  const char* const to = current.held_head.data();
  // Every view of a parsed request lies within its head, or is empty and points nowhere.
  const auto moved = [from, to, head_bytes](std::string_view view) {
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(view.data()) - from;
    return offset <= head_bytes ? std::string_view(to + offset, view.size()) : view;
  };
  Request& held = current.held_request;
  held = request;
  held.method = moved(request.method);
  held.target = moved(request.target);
  held.path = moved(request.path);
  held.query = moved(request.query);
  held.field_block = moved(request.field_block);
}

bool ConnectionCore::process_held() {
  ConnectionState& current = *state_;
  if (!file_ready_for(current.held_request)) {
    return false;
  }
  const bool close = answer(current.held_request, current.held_too_large);
  current.held_head = std::string{};
  current.held_request = Request{};
  phase_ = close ? Phase::closing : Phase::head;
  return true;
}

bool ConnectionCore::process_drain() {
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

bool ConnectionCore::answer(const Request& request, bool unread_body_too_large) {
  ++answered_;
  ReplyContext context;
  context.version_minor = request.version_minor;
  context.head_request = request.is_head();
  context.client_close = request.connection_close;
  context.client_keep_alive = request.connection_keep_alive;
  context.unread_body_too_large = unread_body_too_large;
  QueueSink sink(state_->output, resources_);
  ReplyWriter reply(sink, context);
  ConnectionState& current = *state_;
  resources_.settings.handler->serve(reply, request, current.file ? &*current.file : nullptr);
  reply.finish();
  current.file.reset();
  current.file_wanted = nullptr;
  return reply.close_after_reply();
}

void ConnectionCore::refuse(RequestError error) {
  state_->output.append(refusal_for(error));
  phase_ = Phase::closing;
}

void ConnectionCore::discard() {
  thread_.check();
  offer_.withdraw();
  ZELBOR_EXPECT(state_ == nullptr || !state_->output.lent(),
                "discard() while a send of the output is in flight");
  phase_ = Phase::closing;
  if (state_ != nullptr) {
    resources_.return_state(std::exchange(state_, nullptr));
  }
}

void ConnectionCore::release_idle_state() {
  thread_.check();
  offer_.withdraw();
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

} // namespace zelbor::http
