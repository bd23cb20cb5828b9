// Owning byte buffers and the per-loop pools they return to. A buffer goes back to its pool
// when dropped, so a loop reuses the same few buffers for every request and an idle
// connection holds none. What a pool keeps that the traffic has stopped using goes back to
// the system at the loop's next housekeeping.
#pragma once

#include "base/pool_budget.h"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace zelbor {

class BufferPool;

// A move-only heap buffer: `size()` bytes of content starting `offset` bytes into the
// allocation, inside `capacity()` bytes in all.
class Buffer {
public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Moves and the destructor are inline: a request's buffers change hands several times on
  // its way (read, handler, reply), and most of those ends are of a moved-from, empty buffer.
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
        offset_(std::exchange(other.offset_, 0)), size_(std::exchange(other.size_, 0)),
        charged_(std::exchange(other.charged_, 0)), pool_(std::exchange(other.pool_, nullptr)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      if (data_ != nullptr) {
        release();
      }
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      offset_ = std::exchange(other.offset_, 0);
      size_ = std::exchange(other.size_, 0);
      charged_ = std::exchange(other.charged_, 0);
      pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
  }
  ~Buffer() {
    if (data_ != nullptr) {
      release();
    }
  }

  // A buffer of its own, not from any pool (tests and one-off uses).
  static Buffer allocate(std::size_t capacity);

  explicit operator bool() const { return data_ != nullptr; }
  char* data() { return data_ + offset_; }
  const char* data() const { return data_ + offset_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Room left after the content.
  std::size_t space() const { return capacity_ - offset_ - size_; }
  char* end() { return data() + size_; }
  std::string_view view() const { return {data(), size_}; }

  void commit(std::size_t bytes) { size_ += bytes; }
  void set_size(std::size_t bytes) { size_ = bytes; }
  void drop_front(std::size_t bytes);
  // Moves the content to the start of the allocation.
  void compact();
  // Grows the allocation to at least `capacity` bytes, keeping the content; false when out of
  // memory (the buffer is then unchanged).
  [[nodiscard]] bool reserve(std::size_t capacity);
  void clear() {
    offset_ = 0;
    size_ = 0;
  }
  // The budget its pool is charged against, if any. Called on the pool's thread.
  PoolBudget* budget() const;
  // Takes the buffer out of its pool without touching the pool, refunding what it was charged
  // to `budget` (its pool's): it will be freed, not given back, so it may be dropped on any
  // thread, even after its pool has gone.
  void leave_pool(PoolBudget* budget);

private:
  friend class BufferPool;
  // Gives the storage back to its pool, or to the system; only for a buffer that has storage.
  void release();

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  std::size_t charged_ = 0; // of the capacity, what the pool's budget was charged for
  BufferPool* pool_ = nullptr;
};

// A free list of buffers for one thread. Buffers that grew stay in the pool with their larger
// capacity (each up to `max_kept_capacity`, up to `max_kept_bytes` in all, and within the
// `budget` that pools of every thread share, if given), so a loop that serves a 1 MiB page
// reads it with one read into memory it already has from then on.
class BufferPool {
public:
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

  BufferPool(std::size_t default_capacity, std::size_t max_kept_capacity, std::size_t max_free,
             std::size_t max_kept_bytes = kUnlimited, PoolBudget* budget = nullptr);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // An empty buffer of at least the default capacity; an empty Buffer when out of memory.
  Buffer acquire();
  // Buffers waiting in the pool, and their capacity in all.
  std::size_t free_count() const { return free_.size(); }
  std::size_t free_bytes() const { return free_bytes_; }

  // Frees the buffers that stayed in the pool since the last call: the traffic did not need
  // them. Returns the bytes freed.
  std::size_t release_unused();

private:
  friend class Buffer;
  void give_back(char* data, std::size_t capacity, std::size_t charged);
  void release_storage(char* data, std::size_t capacity, std::size_t charged);

  struct FreeBuffer {
    char* data;
    std::size_t capacity;
  };
  std::size_t default_capacity_;
  std::size_t max_kept_capacity_;
  std::size_t max_free_;
  std::size_t max_kept_bytes_;
  PoolBudget* budget_;
  std::size_t free_bytes_ = 0;
  std::size_t unused_ = 0; // the fewest free buffers since the last release_unused()
  std::vector<FreeBuffer> free_;
};

} // namespace zelbor
