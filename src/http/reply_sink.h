// Where a reply writer's bytes go. The connection implements it over its output queue and
// socket; tests implement it over a string.
#pragma once

#include "base/buffer.h"

#include <string_view>

namespace zelbor::http {

class ReplySink {
public:
  virtual ~ReplySink() = default;

  // Queues a copy of `bytes`.
  virtual void append(std::string_view bytes) = 0;
  // Queues `bytes` without copying; the sink owns the buffer until it has been sent.
  virtual void append(Buffer&& bytes) = 0;
  // A buffer for a handler to read a body into, from the connection's pool.
  virtual Buffer acquire_buffer() = 0;
  // The current "Date" value.
  virtual std::string_view date() = 0;
};

} // namespace zelbor::http
