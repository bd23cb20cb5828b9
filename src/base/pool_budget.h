// The bytes that the pooled buffers of every event loop may keep between requests, together.
// Each loop keeps its own free buffers, so taking one and giving it back costs no lock and no
// atomic operation; only a buffer that enters a pool with a larger capacity than it was charged
// for (a new buffer, or one that grew for a larger page) is charged here, and a buffer that
// leaves for the system is refunded. The limit is a few times the largest buffer kept since
// the pools were last empty, with a floor, so it is the same however many loops there are.
#pragma once

#include <atomic>
#include <cstddef>

namespace zelbor {

class PoolBudget {
public:
  PoolBudget(std::size_t floor_bytes, std::size_t largest_multiple)
      : floor_bytes_(floor_bytes), largest_multiple_(largest_multiple) {}
  PoolBudget(const PoolBudget&) = delete;
  PoolBudget& operator=(const PoolBudget&) = delete;

  // Charges `bytes` more for a buffer of `capacity` bytes that a pool is to keep; false, and
  // nothing charged, when that would go over the limit.
  [[nodiscard]] bool charge(std::size_t bytes, std::size_t capacity);
  void refund(std::size_t bytes);

  std::size_t charged() const { return charged_.load(std::memory_order_relaxed); }
  std::size_t limit() const;

private:
  const std::size_t floor_bytes_;
  const std::size_t largest_multiple_;
  std::atomic<std::size_t> charged_{0};
  std::atomic<std::size_t> largest_{0};
};

} // namespace zelbor
