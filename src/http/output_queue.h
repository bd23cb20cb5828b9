// Bytes waiting to go out on one connection: small pieces copied into one contiguous arena,
// large bodies queued as the buffers they arrived in. Everything queued leaves in as few
// gather writes as the socket allows.
#pragma once

#include "http/buffer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelbor::http {

class OutputQueue {
public:
  enum class FlushResult : std::uint8_t { done, would_block, failed };

  explicit OutputQueue(BufferPool& arena_pool) : arena_pool_(arena_pool) {}

  void append(std::string_view bytes);
  void append(Buffer&& bytes);
  bool empty() const { return segments_.empty(); }
  std::size_t pending_bytes() const { return pending_bytes_; }
  std::size_t segment_count() const { return segments_.size(); }
  // Set when memory ran out while queueing: the reply can no longer be delivered whole.
  bool out_of_memory() const { return out_of_memory_; }

  // Sends what the socket takes with sendmsg(MSG_NOSIGNAL): done when everything has gone,
  // would_block when the socket is full, failed when the peer has gone.
  FlushResult flush(int fd);
  // Drops everything and returns the buffers to their pools.
  void clear();

private:
  struct Segment {
    Buffer owned;             // empty for a segment in the arena
    std::size_t arena_offset; // where the bytes start in the arena
    std::size_t length;       // bytes left to send
  };
  const char* segment_data(const Segment& segment) const;

  BufferPool& arena_pool_;
  Buffer arena_;
  std::vector<Segment> segments_;
  std::size_t first_ = 0; // first segment not yet sent in full
  std::size_t pending_bytes_ = 0;
  bool out_of_memory_ = false;
};

} // namespace zelbor::http
