// Settings shared read-only by every event loop.
#pragma once

#include "http/request_handler.h"

#include <cstddef>
#include <cstdint>

namespace zelbor::http {

inline constexpr std::size_t kDefaultMaxHeaderBytes = 1 << 20;
// Reading of the request line and header block stops this far past the configured limit.
inline constexpr std::size_t kHeaderSlackBytes = 4096;
// An unread request body up to this size is read and thrown away after the reply, so that the
// connection can carry the next request; a larger one closes the connection.
inline constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;

struct ServeSettings {
  const RequestHandler* handler = nullptr;
  std::size_t max_header_bytes = kDefaultMaxHeaderBytes;

  std::size_t head_limit_bytes() const { return max_header_bytes + kHeaderSlackBytes; }
};

} // namespace zelbor::http
