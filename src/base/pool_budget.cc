// The largest capacity is forgotten once nothing is charged: the pools have given everything
// back, so the traffic that needed large buffers has stopped.
#include "base/pool_budget.h"

#include <algorithm>

namespace zelbor {

std::size_t PoolBudget::limit() const {
  return std::max(floor_bytes_, largest_multiple_ * largest_.load(std::memory_order_relaxed));
}

bool PoolBudget::charge(std::size_t bytes, std::size_t capacity) {
  std::size_t largest = largest_.load(std::memory_order_relaxed);
  while (capacity > largest &&
         !largest_.compare_exchange_weak(largest, capacity, std::memory_order_relaxed)) {
  }
  const std::size_t ceiling = limit();
  std::size_t charged = charged_.load(std::memory_order_relaxed);
  do {
    if (bytes > ceiling || charged > ceiling - bytes) {
      return false;
    }
  } while (!charged_.compare_exchange_weak(charged, charged + bytes, std::memory_order_relaxed));
  return true;
}

void PoolBudget::refund(std::size_t bytes) {
  if (bytes != 0 && charged_.fetch_sub(bytes, std::memory_order_relaxed) == bytes) {
    largest_.store(0, std::memory_order_relaxed);
  }
}

} // namespace zelbor
