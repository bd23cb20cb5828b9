// Bytes waiting to go out on one connection: small pieces copied into one contiguous arena,
// large bodies queued as the buffers they arrived in. Everything queued leaves in as few
// gather writes as the transport's socket allows. When the socket is full, the bodies still queued
// are exchanged for references to the loop's shared copy, so a client that stops reading pins no
// copy of its own.
#pragma once

#include "base/buffer.h"
#include "base/contract.h"
#include "base/shared_body.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/uio.h>
#include <vector>

namespace zelbor::http {

class OutputQueue {
public:
  OutputQueue(BufferPool& arena_pool, SharedBodies& shared_bodies)
      : arena_pool_(arena_pool), shared_bodies_(shared_bodies) {}

  void append(std::string_view bytes);
  void append(Buffer&& bytes);
  bool empty() const { return segments_.empty(); }
  std::size_t pending_bytes() const { return pending_bytes_; }
  std::size_t segment_count() const { return segments_.size(); }
  // Set when memory ran out while queueing: the reply can no longer be delivered whole.
  bool out_of_memory() const { return out_of_memory_; }

  // Describes up to `max` of the unsent pieces, in order, for one gather write. The memory
  // stays where it is, lent to the send, until consume(), note_blocked() or clear() is called.
  std::size_t gather(iovec* vectors, std::size_t max) const;
  // The transport sent the first `bytes` of what gather() described (perhaps none): the send
  // has ended.
  void consume(std::size_t bytes);
  // The socket took less than everything and the rest waits for the client to read: the
  // bodies still queued are exchanged for references to the loop's shared copy. Any send of
  // what gather() described has ended.
  void note_blocked();
  // Drops everything and returns the buffers to their pools.
  void clear();

  // Debug builds: whether what gather() described may still be in a send in flight, no call
  // having ended the send yet. Always false when built with NDEBUG.
  bool lent() const { return lent_.is_set(); }

private:
  // Bytes in the arena, in a buffer of the segment's own, or in a shared body. The buffer and
  // the shared body are never trimmed: `position` moves through them as bytes leave, so a
  // body still holds every byte its read returned when it comes to be shared.
  struct Segment {
    Buffer owned;         // a body handed over, until it waits
    SharedBodyRef shared; // the same body once it waits
    std::size_t position; // where the unsent bytes start in the arena, buffer or shared body
    std::size_t length;   // bytes left to send
    bool in_arena() const { return !owned && !shared; }
  };
  const char* segment_data(const Segment& segment) const;

  BufferPool& arena_pool_;
  SharedBodies& shared_bodies_;
  Buffer arena_;
  std::vector<Segment> segments_;
  std::size_t first_ = 0; // first segment not yet sent in full
  std::size_t pending_bytes_ = 0;
  bool out_of_memory_ = false;
  [[no_unique_address]] mutable DebugFlag lent_;
};

} // namespace zelbor::http
