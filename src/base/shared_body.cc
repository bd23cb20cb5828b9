// The registry remembers its current copy without holding a reference of its own: a copy
// whose last waiting reply has gone is freed at once, even if the page never changes again.
#include "base/shared_body.h"

#include <cstring>
#include <new>
#include <utility>

namespace zelbor {

struct SharedBodyRef::Block {
  Buffer bytes;
  std::size_t references = 0;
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
  if (block != nullptr && --block->references == 0) {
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

SharedBodyRef SharedBodies::share(Buffer& body) {
  if (current_ != nullptr && current_->bytes.size() == body.size() &&
      std::memcmp(current_->bytes.data(), body.data(), body.size()) == 0) {
    body = Buffer{};
    ++current_->references;
    return SharedBodyRef(current_);
  }
  SharedBodyRef::Block* block = nullptr;
  if (!spare_.empty()) {
    block = spare_.back();
    spare_.pop_back();
  } else {
    block = new (std::nothrow) SharedBodyRef::Block;
    if (block == nullptr) {
      return SharedBodyRef{};
    }
  }
  block->bytes = std::move(body);
  block->references = 1;
  block->owner = this;
  // The copy it replaces stays alive for the replies that still send from it.
  current_ = block;
  ++live_;
  return SharedBodyRef(block);
}

void SharedBodies::drop(SharedBodyRef::Block* block) {
  if (current_ == block) {
    current_ = nullptr;
  }
  --live_;
  block->bytes = Buffer{}; // back to its pool, or to the system if too large to keep
  if (spare_.size() < max_spare_) {
    spare_.push_back(block);
  } else {
    delete block;
  }
}

} // namespace zelbor
