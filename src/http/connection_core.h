// The HTTP/1.x side of one client connection, with no I/O of its own: the transport hands it
// the bytes that arrived (and "the peer closed its side"), asks it to advance, and sends the
// reply segments it queued. It reads request heads, refuses what it cannot accept, answers each
// request through the request handler and a reply writer, and drains or gives up on unread bodies.
#pragma once

#include "base/buffer.h"
#include "http/output_queue.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/serve_settings.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelbor::http {

// What the core needs from its transport after a call of advance().
enum class CoreNeed : std::uint8_t {
  input,  // everything buffered has been used: more bytes, or the news that the peer closed
  output, // the queued replies passed the flush threshold: send them before more is read
  yield,  // this turn's slice of work is used up: call advance() again on a later turn
  close,  // nothing more will be answered: send what is queued, then close the connection
  file,   // the next request waits for its file: read file_wanted() and pass on file_read()
};

class ConnectionCore {
public:
  // Requests answered in one slice of work, so that one connection that keeps its input full
  // cannot starve the others on its loop. A slice ends when advance() yields or has used up
  // the input; sending the queue when it passes its threshold does not start a new one.
  static constexpr int kRequestsPerSlice = 16;

  explicit ConnectionCore(LoopResources& resources) : resources_(resources) {}
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  ~ConnectionCore();

  // Room for the transport to receive into, growing the input buffer when an incomplete head
  // fills it; empty when memory ran out (the core then needs `close`).
  std::span<char> input_space();
  // The transport received `bytes` into input_space().
  void commit_input(std::size_t bytes);
  // Copies bytes that arrived somewhere else, all of them (thrown away once nothing more is to
  // be read); false when memory ran out.
  bool receive(std::string_view bytes);
  // The peer shut down its sending side: no more bytes will come.
  void peer_closed();

  // Works through the buffered input, up to one slice, and says what it needs next.
  CoreNeed advance();

  // The file the next request waits for, after advance() said `file`; it stays the same
  // until file_read() has been called.
  const char* file_wanted() const { return state_->file_wanted; }
  // A buffer of the loop's page pool to read that file into.
  Buffer file_buffer() { return resources_.page_pool.acquire(); }
  // What reading file_wanted() gave: the next advance() answers the request with it. Input
  // may have arrived in between.
  void file_read(FileContents contents);

  // Request bytes received and not yet used.
  std::size_t buffered_input_bytes() const { return state_ == nullptr ? 0 : state_->input.size(); }

  // Replies waiting to be sent; the transport drains them and reports what left.
  bool has_output() const { return state_ != nullptr && !state_->output.empty(); }
  OutputQueue& output() { return state_->output; }
  // Gives the per-request state back to the loop once nothing is buffered either way, which is
  // what keeps an idle connection down to a few dozen bytes.
  void release_idle_state();

private:
  enum class Phase : std::uint8_t {
    head,         // waiting for (the rest of) a request head
    chunked_body, // reading a chunked request body before answering
    drain_body,   // throwing away the rest of a Content-Length body
    answer_held,  // a chunked body has been read: answering its held head is next
    closing,      // nothing more is read or answered
  };

  bool output_has_room() const;
  bool process_input();
  bool process_head();
  bool process_chunked_body();
  bool process_drain();
  bool process_held();
  bool file_ready_for(const Request& request);
  bool waiting_for_file() const;
  void begin_body(const Request& request, std::size_t head_bytes);
  // Answers `request`; true when the connection must close after the reply.
  bool answer(const Request& request, bool unread_body_too_large);
  void refuse(RequestError error);
  ConnectionState* state();
  bool ensure_input_buffer();
  bool has_input() const { return state_ != nullptr && state_->input.size() > 0; }

  LoopResources& resources_;
  ConnectionState* state_ = nullptr;
  Phase phase_ = Phase::head;
  std::uint8_t answered_ = 0; // requests answered in this slice
  bool peer_closed_ = false;
  bool out_of_memory_ = false;
};

} // namespace zelbor::http
