// Reply bodies shared among the connections of every loop whose clients are not reading. A
// reply that the kernel takes at once never comes here; one that has to wait would otherwise
// pin its own copy of the page for as long as its client stalls, so a thousand stalled clients
// of a 1 MiB page would hold a thousand copies. Waiting bodies that are byte for byte the
// process's current copy hold a reference to it instead, and their own buffers go back to
// their loop's pool.
//
// Nothing here is a cache: a body is shared only after its own read produced exactly these
// bytes, and the copy lives only as long as some reply still has bytes of it to send. The
// registry is shared by the loops' threads and a copy may be dropped on any of them, so the
// registry takes a lock and the counts are atomic; both are paid only by a reply that has to
// wait, never by one the kernel takes at once.
#pragma once

#include "base/buffer.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

namespace zelbor {

class SharedBodies;

// A counted reference to one immutable shared body; the last one dropped frees the body.
class SharedBodyRef {
public:
  SharedBodyRef() = default;
  SharedBodyRef(const SharedBodyRef&) = delete;
  SharedBodyRef& operator=(const SharedBodyRef&) = delete;
  SharedBodyRef(SharedBodyRef&& other) noexcept;
  SharedBodyRef& operator=(SharedBodyRef&& other) noexcept;
  ~SharedBodyRef() { release(); }

  explicit operator bool() const { return block_ != nullptr; }
  std::string_view view() const;

private:
  friend class SharedBodies;
  struct Block;
  explicit SharedBodyRef(Block* block) : block_(block) {}
  void release();

  Block* block_ = nullptr;
};

// The process's registry: the current shared copy (if any reply still uses it) and a few spare
// bookkeeping blocks, so that sharing in steady state allocates nothing.
class SharedBodies {
public:
  explicit SharedBodies(std::size_t max_spare_blocks);
  SharedBodies(const SharedBodies&) = delete;
  SharedBodies& operator=(const SharedBodies&) = delete;
  // Every reference must have been dropped by then.
  ~SharedBodies();

  // Turns a body that has to wait into a reference. When `body` holds the same bytes as the
  // current copy, the reference is to that copy and `body` goes back to its pool; otherwise
  // `body` itself becomes the current copy. When there is no memory for the bookkeeping, the
  // reference is empty and `body` is left as it was, still fit to be sent. Called on the
  // thread of `body`'s pool: a copy whose last reference is dropped on that thread goes back
  // to the pool, so a loop serving a large page to slow clients reuses its buffer; dropped on
  // any other thread it goes back to the system.
  SharedBodyRef share(Buffer& body);

  // Shared bodies still referenced (tests).
  std::size_t live_count() const;

private:
  friend class SharedBodyRef;
  static constexpr int kMaxAttempts = 4;
  // A reference to the current copy, unless there is none or it is being dropped; `seen` is
  // what was current.
  SharedBodyRef current_reference(SharedBodyRef::Block*& seen);
  SharedBodyRef::Block* take_block();
  // With the lock held.
  void keep_spare(SharedBodyRef::Block* block);
  SharedBodyRef install(SharedBodyRef::Block* block, Buffer& body);
  void drop(SharedBodyRef::Block* block);

  mutable std::mutex mutex_; // guards everything below
  SharedBodyRef::Block* current_ = nullptr;
  std::vector<SharedBodyRef::Block*> spare_;
  std::size_t max_spare_;
  std::size_t live_ = 0;
};

} // namespace zelbor
