#include "server/accept_balance.h"

namespace zelbor::server {

AcceptBalance::AcceptBalance(std::size_t loops)
    : slots_(std::make_unique<Slot[]>(loops)), loops_(loops) {}

std::size_t AcceptBalance::join(int wake_fd) {
  if (joined_ == loops_) {
    return loops_ - 1; // more loops than planned for: they share the last place
  }
  slots_[joined_].wake_fd = wake_fd;
  return joined_++;
}

std::uint64_t AcceptBalance::total() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < joined_; ++i) {
    sum += slots_[i].connections.load(std::memory_order_relaxed);
  }
  return sum;
}

bool AcceptBalance::over_share(std::size_t loop) const {
  if (joined_ < 2) {
    return false;
  }
  const std::uint64_t share = total() / joined_;
  // A sixteenth of the share and one more: 1,024 connections a loop may grow to 1,089 before
  // it declines; 16 to 18.
  const std::uint64_t limit = share + share / 16 + 1;
  return slots_[loop].connections.load(std::memory_order_relaxed) > limit;
}

std::size_t AcceptBalance::lightest() const {
  std::size_t best = 0;
  std::uint32_t fewest = slots_[0].connections.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < joined_; ++i) {
    const std::uint32_t held = slots_[i].connections.load(std::memory_order_relaxed);
    if (held < fewest) {
      fewest = held;
      best = i;
    }
  }
  return best;
}

bool AcceptBalance::take_wake_up(std::size_t loop) {
  if (slots_[loop].waiting_for_listener.load(std::memory_order_relaxed)) {
    return false;
  }
  return !slots_[loop].wake_pending.exchange(true, std::memory_order_relaxed);
}

} // namespace zelbor::server
