// Arena segments are addressed by offset, not pointer, because the arena may move when it
// grows while earlier pieces are still queued.
#include "http/output_queue.h"

#include <algorithm>
#include <cstring>

namespace zelbor::http {
namespace {

// A small body is copied beside its reply's header block when the arena has room for it, and
// its buffer goes back to the pool at once rather than when the send that carries it ends: a
// transport that sends later (through a ring) otherwise holds a page buffer for every reply in
// flight as well as for every page read. The reply also leaves as one piece. Larger bodies are
// not worth the copy.
constexpr std::size_t kCopiedBodyBytes = 4 * 1024;

} // namespace

const char* OutputQueue::segment_data(const Segment& segment) const {
  if (segment.owned) {
    return segment.owned.data() + segment.position;
  }
  if (segment.shared) {
    return segment.shared.view().data() + segment.position;
  }
  return arena_.data() + segment.position;
}

void OutputQueue::append(std::string_view bytes) {
  if (bytes.empty() || out_of_memory_) {
    return;
  }
  if (!arena_) {
    arena_ = arena_pool_.acquire();
    if (!arena_) {
      out_of_memory_ = true;
      return;
    }
  }
  if (arena_.space() < bytes.size()) {
    const std::size_t needed = arena_.size() + bytes.size();
    if (!arena_.reserve(std::max(needed, arena_.capacity() * 2))) {
      out_of_memory_ = true;
      return;
    }
  }
  const std::size_t offset = arena_.size();
  std::memcpy(arena_.end(), bytes.data(), bytes.size());
  arena_.commit(bytes.size());
  pending_bytes_ += bytes.size();
  // Pieces that follow each other in the arena become one segment, so a reply's header block,
  // its small body and the framing around it cost one iovec.
  if (!segments_.empty() && segments_.back().in_arena() &&
      segments_.back().position + segments_.back().length == offset) {
    segments_.back().length += bytes.size();
    return;
  }
  segments_.push_back({Buffer{}, SharedBodyRef{}, offset, bytes.size()});
}

void OutputQueue::append(Buffer&& bytes) {
  if (bytes.size() == 0 || out_of_memory_) {
    return;
  }
  if (bytes.size() <= kCopiedBodyBytes && arena_ && bytes.size() <= arena_.space()) {
    const Buffer body = std::move(bytes); // back to its pool on return
    append(body.view());
    return;
  }
  pending_bytes_ += bytes.size();
  const std::size_t length = bytes.size();
  segments_.push_back({std::move(bytes), SharedBodyRef{}, 0, length});
}

std::size_t OutputQueue::gather(iovec* vectors, std::size_t max) const {
  lent_.set();
  std::size_t count = 0;
  for (std::size_t i = first_; i < segments_.size() && count < max; ++i, ++count) {
    vectors[count].iov_base = const_cast<char*>(segment_data(segments_[i]));
    vectors[count].iov_len = segments_[i].length;
  }
  return count;
}

void OutputQueue::consume(std::size_t bytes) {
  lent_.reset();
  pending_bytes_ -= bytes;
  while (bytes > 0) {
    Segment& segment = segments_[first_];
    const std::size_t taken = std::min(bytes, segment.length);
    bytes -= taken;
    segment.length -= taken;
    segment.position += taken;
    if (segment.length == 0) {
      segment.owned = Buffer{}; // back to its pool at once
      segment.shared = SharedBodyRef{};
      ++first_;
    }
  }
  if (first_ == segments_.size()) {
    clear();
  }
}

// Only here, once the socket is full, is a body compared or shared: a reply that leaves at
// once costs nothing extra. A body that cannot be shared for want of memory stays queued as it
// is; it still goes out whole.
void OutputQueue::note_blocked() {
  lent_.reset();
  for (std::size_t i = first_; i < segments_.size(); ++i) {
    Segment& segment = segments_[i];
    if (segment.owned) {
      SharedBodyRef shared = shared_bodies_.share(segment.owned);
      if (shared) {
        segment.shared = std::move(shared);
      }
    }
  }
}

void OutputQueue::clear() {
  lent_.reset();
  segments_.clear();
  first_ = 0;
  pending_bytes_ = 0;
  arena_ = Buffer{};
  out_of_memory_ = false;
}

} // namespace zelbor::http
