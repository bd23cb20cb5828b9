// Owning byte buffers and the per-loop pools they return to. A buffer goes back to its pool
// when dropped, so a loop reuses the same few buffers for every request and an idle
// connection holds none.
#pragma once

#include <cstddef>
#include <string_view>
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
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer();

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

private:
  friend class BufferPool;
  void release();

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  BufferPool* pool_ = nullptr;
};

// A free list of buffers for one thread. Buffers that grew stay in the pool with their larger
// capacity (each up to `max_kept_capacity`, and up to `max_kept_bytes` in all), so a loop that
// serves a 1 MiB page reads it with one read into memory it already has from then on.
class BufferPool {
public:
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

  BufferPool(std::size_t default_capacity, std::size_t max_kept_capacity, std::size_t max_free,
             std::size_t max_kept_bytes = kUnlimited);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // An empty buffer of at least the default capacity; an empty Buffer when out of memory.
  Buffer acquire();
  // Buffers waiting in the pool, and their capacity in all.
  std::size_t free_count() const { return free_.size(); }
  std::size_t free_bytes() const { return free_bytes_; }

private:
  friend class Buffer;
  void give_back(char* data, std::size_t capacity);

  struct FreeBuffer {
    char* data;
    std::size_t capacity;
  };
  std::size_t default_capacity_;
  std::size_t max_kept_capacity_;
  std::size_t max_free_;
  std::size_t max_kept_bytes_;
  std::size_t free_bytes_ = 0;
  std::vector<FreeBuffer> free_;
};

} // namespace zelbor
