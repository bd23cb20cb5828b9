// Reply bodies shared among the connections of one loop whose clients are not reading. A reply
// that the kernel takes at once never comes here; one that has to wait would otherwise pin its
// own copy of the page for as long as its client stalls, so a thousand stalled clients of a
// 1 MiB page would hold a thousand copies. Waiting bodies that are byte for byte the loop's
// current copy hold a reference to it instead, and their own buffers go back to the pool.
//
// Nothing here is a cache: a body is shared only after its own read produced exactly these
// bytes, and the copy lives only as long as some reply still has bytes of it to send. One loop's
// thread uses its registry and references, so the counts are plain integers.
#pragma once

#include "base/buffer.h"

#include <cstddef>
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

// One loop's registry: the current shared copy (if any reply still uses it) and a few spare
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
  // reference is empty and `body` is left as it was, still fit to be sent.
  SharedBodyRef share(Buffer& body);

  // Shared bodies still referenced (tests).
  std::size_t live_count() const { return live_; }

private:
  friend class SharedBodyRef;
  void drop(SharedBodyRef::Block* block);

  SharedBodyRef::Block* current_ = nullptr;
  std::vector<SharedBodyRef::Block*> spare_;
  std::size_t max_spare_;
  std::size_t live_ = 0;
};

} // namespace zelbor
