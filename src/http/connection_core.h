// The HTTP/1.x side of one client connection, with no I/O of its own: the transport hands it
// the bytes that arrived (and "the peer closed its side"), asks it to advance, and sends the
// reply segments it queued. It reads request heads, refuses what it cannot accept, answers each
// request through the request handler and a reply writer, and drains or gives up on unread bodies.
//
// The request handler runs inside advance(), on the transport's thread. A core is used only on
// the thread of the loop that owns it, and the transport keeps to the order its calls describe:
// it fills no more than input_space() offered, takes output() only while has_output(), and
// calls advance() or discard() only once the send of what it took from output() has ended
// (consumed, or reported blocked). Debug and sanitizer builds abort on a break of these rules.
#pragma once

#include "base/buffer.h"
#include "base/contract.h"
#include "base/thread_check.h"
#include "http/connection_state.h"
#include "http/loop_resources.h"
#include "http/output_queue.h"
#include "http/request.h"
#include "http/request_parser.h"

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
  // The transport received `bytes` into the space input_space() offered last, with no other
  // call of the core in between.
  void commit_input(std::size_t bytes);
  // Copies bytes that arrived somewhere else, all of them (thrown away once nothing more is to
  // be read); false when memory ran out.
  bool receive(std::string_view bytes);
  // The peer shut down its sending side: no more bytes will come.
  void peer_closed();
  bool has_peer_closed() const { return peer_closed_; }

  // Works through the buffered input, up to one slice, answering each complete request through
  // the request handler, and says what it needs next. Never called while a send of output()
  // is in flight.
  CoreNeed advance();

  // The file the next request waits for, after advance() said `file`; it stays the same
  // until file_read() has been called.
  const char* file_wanted() const {
    thread_.check();
    return state_->file_wanted;
  }
  // A buffer of the loop's page pool to read that file into.
  Buffer file_buffer() {
    thread_.check();
    return resources_.page_pool.acquire();
  }
  // What reading file_wanted() gave: the next advance() answers the request with it. Input
  // may have arrived in between.
  void file_read(FileContents contents);

  // Request bytes received and not yet used.
  std::size_t buffered_input_bytes() const { return state_ == nullptr ? 0 : state_->input.size(); }

  // Replies waiting to be sent; the transport drains them and reports what left. output() is
  // there only while has_output().
  bool has_output() const { return state_ != nullptr && !state_->output.empty(); }
  OutputQueue& output() {
    thread_.check();
    ZELBOR_EXPECT(has_output(), "output() taken with nothing to send");
    return state_->output;
  }
  // Gives the per-request state back to the loop once nothing is buffered either way, which is
  // what keeps an idle connection down to a few dozen bytes.
  void release_idle_state();
  // The connection has closed: its unused input and unsent replies go back to the loop now,
  // with the state, rather than when the connection is destroyed (at the end of the loop's
  // turn, or once its operations in flight have ended), so that thousands of clients closing
  // in one turn do not each keep a reply body until then. Not called while a send of output()
  // is in flight; only the destructor may follow.
  void discard();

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
  // Keeps `request`, whose head is the first `head_bytes` of the input, on a copy of its head
  // while its chunked body is read.
  void hold(const Request& request, std::size_t head_bytes);
  bool file_ready_for(const Request& request);
  bool waiting_for_file() const;
  void begin_body(const Request& request, std::size_t head_bytes);
  // Answers `request`; true when the connection must close after the reply.
  bool answer(const Request& request, bool unread_body_too_large);
  void refuse(RequestError error);
  ConnectionState* state();
  bool ensure_input_buffer();
  bool has_input() const { return state_ != nullptr && state_->input.size() > 0; }

  // Debug builds: the room input_space() offered last, which one commit_input() may fill
  // before any other call of the core withdraws it. Empty when built with NDEBUG.
  class InputOffer {
  public:
#ifdef NDEBUG
    void offer(std::size_t) {}
    void withdraw() {}
    void fill(std::size_t) {}
#else
    void offer(std::size_t bytes) {
      offered_ = bytes;
    }
    void withdraw() {
      offered_ = kNone;
    }
    void fill(std::size_t bytes) {
      ZELBOR_EXPECT(offered_ != kNone, "commit_input() with no input space offered");
      ZELBOR_EXPECT(bytes <= offered_, "commit_input() of more bytes than were offered");
      offered_ = kNone;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t offered_ = kNone;
#endif
  };

  LoopResources& resources_;
  ConnectionState* state_ = nullptr;
  Phase phase_ = Phase::head;
  std::uint8_t answered_ = 0; // requests answered in this slice
  bool peer_closed_ = false;
  bool out_of_memory_ = false;
  [[no_unique_address]] InputOffer offer_;
  [[no_unique_address]] ThreadCheck thread_;
};

} // namespace zelbor::http
