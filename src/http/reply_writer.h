// The reply writer: a handler sets a status and header fields and writes body bytes; the
// writer holds up to 2048 bytes of body, and when the first bytes leave that buffer (or the
// handler returns) it frames the reply: status line, the handler's fields in name order, then
// Date, Content-Length, a sniffed Content-Type, Connection and Transfer-Encoding as the request
// and the reply call for, and the body as it is, chunked, or delimited by closing.
#pragma once

#include "base/buffer.h"
#include "http/header_set.h"
#include "http/reply_sink.h"

#include <cstddef>
#include <string_view>

namespace zelbor::http {

// What the serving facility knows about the request when the reply is framed.
struct ReplyContext {
  int version_minor = 1;
  bool head_request = false;
  bool client_close = false;      // the request said "Connection: close"
  bool client_keep_alive = false; // the request said "Connection: keep-alive"
  // The request body left unread is more than the server drains after a reply, so the
  // connection cannot carry another request.
  bool unread_body_too_large = false;
};

class ReplyWriter {
public:
  static constexpr std::size_t kBufferBytes = 2048;

  ReplyWriter(ReplySink& sink, const ReplyContext& context) : sink_(sink), context_(context) {}
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Fields may be changed until the header block has been sent.
  HeaderSet& headers() { return headers_; }
  // The first call wins; writing body bytes first sets 200.
  void set_status(int code);
  int status() const { return status_ == 0 ? 200 : status_; }

  // Writes body bytes. Nothing is sent while a handler runs, so a write cannot fail: a client
  // that has gone away is the transport's business once the reply is queued.
  void write(std::string_view bytes);
  // The same, handing over a buffer so that a large body is queued without a copy.
  void write(Buffer bytes);
  // A pooled buffer to read a body into before writing it.
  Buffer acquire_buffer() { return sink_.acquire_buffer(); }

  // Called by the serving facility when the handler has returned: sends what is buffered and
  // ends the body.
  void finish();
  // Whether the connection must close once this reply has been sent.
  bool close_after_reply() const { return close_after_; }
  bool header_sent() const { return header_sent_; }

private:
  void send_header(std::string_view first_bytes, bool handler_done);
  void send_body(std::string_view bytes);
  void send_body(Buffer&& bytes);
  void send_chunk_size(std::size_t bytes);
  void flush_buffer();
  // Copies a held buffer into the reply buffer, before another write adds to it.
  void take_in_held();

  ReplySink& sink_;
  ReplyContext context_;
  HeaderSet headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool finished_ = false;
  bool chunked_ = false;
  bool drop_body_ = false; // HEAD, or a status without content
  bool close_after_ = false;
  std::size_t buffered_ = 0;
  // A handed-over buffer that fits the reply buffer, kept as it is while the reply buffer is
  // empty: a page that is the whole body then reaches the sink with one copy, not two. It
  // stands for the reply buffer's contents until another write comes.
  Buffer held_;
  char buffer_[kBufferBytes];
};

} // namespace zelbor::http
