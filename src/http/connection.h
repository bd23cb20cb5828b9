// One client connection: a small state machine owned by an event loop. It reads request heads,
// refuses what it cannot accept, answers each request through the router and a reply writer,
// drains or closes over unread bodies, and writes replies as the socket takes them.
#pragma once

#include "http/buffer.h"
#include "http/reply_sink.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/serve_settings.h"

#include <cstdint>

namespace zelbor::http {

class Connection final : private ReplySink {
public:
  // Takes ownership of the non-blocking socket `fd`.
  Connection(LoopResources& resources, int fd);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  // Called with the epoll events reported for the socket (edge-triggered).
  void on_ready(std::uint32_t events);
  // True once the socket has been closed; the loop then destroys the connection.
  bool finished() const { return phase_ == Phase::closed; }

private:
  enum class Phase : std::uint8_t {
    head,         // waiting for (the rest of) a request head
    chunked_body, // reading a chunked request body before answering
    drain_body,   // throwing away the rest of a Content-Length body
    closing,      // close once the output has gone
    linger,       // output shut down, discarding input until the client closes
    closed,
  };

  void drive();
  bool process_input();
  bool process_head();
  bool process_chunked_body();
  bool process_drain();
  void begin_body(const Request& request, std::size_t head_bytes);
  void answer(const Request& request, bool unread_body_too_large);
  void refuse(RequestError error);
  // Gives the connection's state an input buffer if it has none; false (and the connection
  // closed) when there is no memory for one.
  bool ensure_input_buffer();
  bool read_more();
  bool linger();
  void start_closing();
  void close_now();
  void release_idle_state();
  bool output_has_room() const;
  // The per-request state, taken from the loop on first use; nullptr when out of memory.
  ConnectionState* state();
  bool has_input() const { return state_ != nullptr && state_->input.size() > 0; }
  bool has_output() const { return state_ != nullptr && !state_->output.empty(); }

  // ReplySink
  void append(std::string_view bytes) override;
  void append(Buffer&& bytes) override;
  bool broken() const override { return phase_ == Phase::closed; }
  Buffer acquire_buffer() override;
  std::string_view date() override;

  LoopResources& resources_;
  ConnectionState* state_ = nullptr;
  int fd_;
  Phase phase_ = Phase::head;
  // Set by EPOLLIN; epoll reports input that arrived before registration too.
  bool readable_ = false;
  bool write_blocked_ = false;
  bool peer_closed_ = false;
  bool unread_input_ = false; // closing may leave client bytes unread: close gracefully
  bool close_after_reply_ = false;
};

} // namespace zelbor::http
