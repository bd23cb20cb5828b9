// What the connection core hands each request that it could read: the router implements it,
// so the protocol layer does not depend on how requests are routed.
#pragma once

#include "http/reply_writer.h"
#include "http/request.h"

#include <cstdint>

namespace zelbor::http {

class RequestHandler {
public:
  virtual ~RequestHandler() = default;
  // Answers `request` through `reply`.
  virtual void serve(ReplyWriter& reply, const Request& request) const = 0;
  // How many bytes of the request's body answering it reads (and throws away) itself; the
  // connection drains what is left.
  virtual std::uint64_t body_bytes_read(const Request& request) const = 0;
};

} // namespace zelbor::http
