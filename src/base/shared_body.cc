// The registry remembers its current copy without holding a reference of its own: a copy
// whose last waiting reply has gone is freed at once, even if the page never changes again.
// A count that reached zero is never raised again: a copy on its way out is not handed to a new
// reply, which makes its body the current copy instead. The bytes are compared outside the
// lock, under a reference, so that loops comparing a large page do not wait for each other.
#include "base/shared_body.h"

#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace zelbor {

struct SharedBodyRef::Block {
  Buffer bytes;
  std::thread::id pool_thread;  // the thread of the pool that `bytes` came from
  PoolBudget* budget = nullptr; // that pool's
  std::atomic<std::size_t> references = 0;
  SharedBodies* owner = nullptr;
};

SharedBodyRef::SharedBodyRef(SharedBodyRef&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)) {}

SharedBodyRef& SharedBodyRef::operator=(SharedBodyRef&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

std::string_view SharedBodyRef::view() const {
  return block_ == nullptr ? std::string_view{} : block_->bytes.view();
}

void SharedBodyRef::release() {
  Block* block = std::exchange(block_, nullptr);
  if (block != nullptr && block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->owner->drop(block);
  }
}

SharedBodies::SharedBodies(std::size_t max_spare_blocks) : max_spare_(max_spare_blocks) {
  spare_.reserve(max_spare_blocks);
}

SharedBodies::~SharedBodies() {
  for (SharedBodyRef::Block* block : spare_) {
    delete block;
  }
}

std::size_t SharedBodies::live_count() const {
  const std::lock_guard lock(mutex_);
  return live_;
}

SharedBodyRef SharedBodies::current_reference(SharedBodyRef::Block*& seen) {
  const std::lock_guard lock(mutex_);
  seen = current_;
  if (current_ == nullptr) {
    return SharedBodyRef{};
  }
  std::size_t references = current_->references.load(std::memory_order_relaxed);
  do {
    if (references == 0) {
      return SharedBodyRef{}; // being dropped
    }
  } while (!current_->references.compare_exchange_weak(references, references + 1,
                                                       std::memory_order_relaxed));
  return SharedBodyRef(current_);
}

// Loops that share the same new version at the same moment would each make it the current
// copy; the one that finds another installed meanwhile compares with that one instead.
SharedBodyRef SharedBodies::share(Buffer& body) {
  SharedBodyRef::Block* block = nullptr;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    SharedBodyRef::Block* seen = nullptr;
    SharedBodyRef current = current_reference(seen);
    if (current && current.view() == body.view()) {
      body = Buffer{};
      if (block != nullptr) {
        const std::lock_guard lock(mutex_);
        keep_spare(block);
      }
      return current;
    }
    current = SharedBodyRef{};
    if (block == nullptr) {
      block = take_block();
      if (block == nullptr) {
        return SharedBodyRef{};
      }
    }
    const std::lock_guard lock(mutex_);
    if (current_ == seen || attempt + 1 == kMaxAttempts) {
      return install(block, body);
    }
  }
  return SharedBodyRef{}; // not reached: the last attempt installs
}

SharedBodyRef::Block* SharedBodies::take_block() {
  {
    const std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      SharedBodyRef::Block* block = spare_.back();
      spare_.pop_back();
      return block;
    }
  }
  return new (std::nothrow) SharedBodyRef::Block;
}

void SharedBodies::keep_spare(SharedBodyRef::Block* block) {
  if (spare_.size() < max_spare_) {
    spare_.push_back(block);
  } else {
    delete block;
  }
}

SharedBodyRef SharedBodies::install(SharedBodyRef::Block* block, Buffer& body) {
  block->pool_thread = std::this_thread::get_id();
  block->budget = body.budget();
  block->bytes = std::move(body);
  block->references.store(1, std::memory_order_relaxed);
  block->owner = this;
  // The copy it replaces stays alive for the replies that still send from it.
  current_ = block;
  ++live_;
  return SharedBodyRef(block);
}

void SharedBodies::drop(SharedBodyRef::Block* block) {
  if (block->pool_thread != std::this_thread::get_id()) {
    block->bytes.leave_pool(block->budget); // another loop's pool, or one that has gone
  }
  block->bytes = Buffer{};
  const std::lock_guard lock(mutex_);
  if (current_ == block) {
    current_ = nullptr;
  }
  --live_;
  keep_spare(block);
}

} // namespace zelbor
