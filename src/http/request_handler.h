// What the connection core hands each request that it could read: the router implements it,
// so the protocol layer does not depend on how requests are routed.
#pragma once

#include "base/buffer.h"
#include "base/result.h"
#include "http/reply_writer.h"
#include "http/request.h"

#include <cstdint>

namespace zelbor::http {

// What reading a file whole gave: all of its bytes, or the error that ended the read, its text
// naming the operation and the file ("open zelbor.html: no such file or directory").
using FileContents = Result<Buffer>;

class RequestHandler {
public:
  virtual ~RequestHandler() = default;
  // The file that answering `request` needs, or nullptr. The transport reads it for this
  // request once the request has arrived: one open, one read to its end and one close, nothing
  // kept, so every request sees the file as it is at that moment. Reading is I/O, which the
  // protocol layer leaves to the transport, so that a ring can batch it with the sockets' work.
  virtual const char* file_to_read(const Request& request) const = 0;
  // Answers `request` through `reply`; `file` holds what reading file_to_read(request) gave,
  // and is null when that named no file.
  virtual void serve(ReplyWriter& reply, const Request& request, FileContents* file) const = 0;
  // Body bytes that may be read and thrown away after answering `request`, on top of the
  // connection's own drain limit, with the connection kept open for the next request.
  virtual std::uint64_t body_drain_allowance(const Request& request) const = 0;
};

} // namespace zelbor::http
