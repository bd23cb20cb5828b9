// Storage of 16 KiB or more starts on a page boundary. The page file is copied out of the page
// cache, which is page-aligned, and a copy whose destination sits a few bytes past a page
// boundary (what malloc returns for large blocks) has its loads wait on its stores (4 KiB
// aliasing): reading a 64 KiB page that way costs several times as much. Smaller buffers
// (request input, reply heads) are never the destination of a page read and take malloc's own
// alignment, which wastes nothing around them. Storage of 128 KiB or more is mapped and
// unmapped here rather than left to malloc, which after the first such free would serve the
// next from its heap and keep it there: freed, it goes back to the system (memory and address
// space) at once, whichever thread frees it.
//
// Aligned storage is carved out of a larger block by hand rather than by posix_memalign, which
// frees the slack before and after the aligned part as chunks of their own: small enough for
// the freeing thread's cache of free chunks, which keeps up to seven of each size out of the
// heap's free lists, a loop's cache came to hold a hundred of them, each beside a page buffer
// on a page of its own, and those pages stayed resident after the buffers went back (about
// 450 KiB a loop after a burst). Carved by hand, the slack stays part of the block and goes
// back with it. A sanitizer's allocator keeps no such cache, and posix_memalign lets it check
// the exact bounds.
#include "base/buffer.h"

#include "base/sanitizer_allocator.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <utility>

namespace zelbor {
namespace {

constexpr std::size_t kStorageAlignment = 4096;
constexpr std::size_t kAlignedFrom = 16 * 1024;
constexpr std::size_t kMappedFrom = 128 * 1024;

#ifndef ZELBOR_SANITIZER_ALLOCATOR
// The aligned part of a block of `capacity` plus the alignment, with the block's own address
// kept just before it.
char* allocate_aligned(std::size_t capacity) {
  char* block = static_cast<char*>(std::malloc(capacity + kStorageAlignment));
  if (block == nullptr) {
    return nullptr;
  }
  const std::uintptr_t after_header = reinterpret_cast<std::uintptr_t>(block) + sizeof(char*);
  char* aligned = reinterpret_cast<char*>((after_header + kStorageAlignment - 1) &
                                          ~std::uintptr_t{kStorageAlignment - 1});
  std::memcpy(aligned - sizeof(char*), &block, sizeof(char*));
  return aligned;
}

void free_aligned(char* aligned) {
  char* block = nullptr;
  std::memcpy(&block, aligned - sizeof(char*), sizeof(char*));
  std::free(block);
}
#else
char* allocate_aligned(std::size_t capacity) {
  void* storage = nullptr;
  if (::posix_memalign(&storage, kStorageAlignment, capacity) != 0) {
    return nullptr;
  }
  return static_cast<char*>(storage);
}

void free_aligned(char* aligned) {
  std::free(aligned);
}
#endif

char* allocate_storage(std::size_t capacity) {
  if (capacity >= kMappedFrom) {
    void* mapped =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  }
  if (capacity < kAlignedFrom) {
    return static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity));
  }
  return allocate_aligned(capacity);
}

void free_storage(char* data, std::size_t capacity) {
  if (capacity >= kMappedFrom) {
    ::munmap(data, capacity);
  } else if (capacity < kAlignedFrom) {
    std::free(data);
  } else {
    free_aligned(data);
  }
}

} // namespace

Buffer Buffer::allocate(std::size_t capacity) {
  Buffer buffer;
  buffer.data_ = allocate_storage(capacity);
  if (buffer.data_ != nullptr) {
    buffer.capacity_ = capacity;
  }
  return buffer;
}

void Buffer::release() {
  if (pool_ != nullptr) {
    pool_->give_back(data_, capacity_, charged_);
  } else {
    free_storage(data_, capacity_);
  }
  data_ = nullptr;
  capacity_ = offset_ = size_ = charged_ = 0;
  pool_ = nullptr;
}

PoolBudget* Buffer::budget() const {
  return pool_ == nullptr ? nullptr : pool_->budget_;
}

void Buffer::leave_pool(PoolBudget* budget) {
  if (pool_ != nullptr && budget != nullptr) {
    budget->refund(charged_);
  }
  charged_ = 0;
  pool_ = nullptr;
}

void Buffer::drop_front(std::size_t bytes) {
  offset_ += bytes;
  size_ -= bytes;
  if (size_ == 0) {
    offset_ = 0;
  }
}

void Buffer::compact() {
  if (offset_ == 0) {
    return;
  }
  std::memmove(data_, data_ + offset_, size_);
  offset_ = 0;
}

bool Buffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) {
    return true;
  }
  char* grown = allocate_storage(capacity);
  if (grown == nullptr) {
    return false;
  }
  if (size_ > 0) {
    std::memcpy(grown, data_ + offset_, size_);
  }
  if (data_ != nullptr) {
    free_storage(data_, capacity_);
  }
  data_ = grown;
  offset_ = 0;
  capacity_ = capacity;
  return true;
}

BufferPool::BufferPool(std::size_t default_capacity, std::size_t max_kept_capacity,
                       std::size_t max_free, std::size_t max_kept_bytes, PoolBudget* budget)
    : default_capacity_(default_capacity), max_kept_capacity_(max_kept_capacity),
      max_free_(max_free), max_kept_bytes_(max_kept_bytes), budget_(budget) {
  free_.reserve(max_free);
}

BufferPool::~BufferPool() {
  for (const FreeBuffer& buffer : free_) {
    release_storage(buffer.data, buffer.capacity, buffer.capacity);
  }
}

Buffer BufferPool::acquire() {
  Buffer buffer;
  if (!free_.empty()) {
    buffer.data_ = free_.back().data;
    buffer.capacity_ = free_.back().capacity;
    buffer.charged_ = buffer.capacity_; // a kept buffer is charged for all of it
    free_bytes_ -= buffer.capacity_;
    free_.pop_back();
    unused_ = std::min(unused_, free_.size());
  } else {
    buffer.data_ = allocate_storage(default_capacity_);
    if (buffer.data_ == nullptr) {
      return buffer;
    }
    buffer.capacity_ = default_capacity_;
  }
  buffer.pool_ = this;
  return buffer;
}

void BufferPool::give_back(char* data, std::size_t capacity, std::size_t charged) {
  if (free_.size() >= max_free_ || capacity > max_kept_capacity_ ||
      capacity > max_kept_bytes_ - free_bytes_ ||
      (budget_ != nullptr && capacity > charged &&
       !budget_->charge(capacity - charged, capacity))) {
    release_storage(data, capacity, charged);
    return;
  }
  free_.push_back({data, capacity});
  free_bytes_ += capacity;
}

void BufferPool::release_storage(char* data, std::size_t capacity, std::size_t charged) {
  free_storage(data, capacity);
  if (budget_ != nullptr) {
    budget_->refund(charged);
  }
}

// The free list is a stack: the buffers at its bottom are the ones left longest.
std::size_t BufferPool::release_unused() {
  const std::size_t count = std::min(unused_, free_.size());
  std::size_t released = 0;
  for (std::size_t i = 0; i < count; ++i) {
    released += free_[i].capacity;
    release_storage(free_[i].data, free_[i].capacity, free_[i].capacity);
  }
  free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(count));
  free_bytes_ -= released;
  unused_ = free_.size();
  return released;
}

} // namespace zelbor
