// How the loops of one server share out the connections they accept. Each loop counts the
// connections it holds; one that holds clearly more than its share holds back: an io_uring
// loop leaves the next connection to the loop that holds fewest and wakes it, unless it has
// nothing else to do, and then takes one connection a wake-up; an epoll loop takes one
// connection a turn instead of many. Without it a burst of connections piles onto whichever
// loops happen to be waiting when it arrives, and those loops' connections wait longer for
// their replies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelbor::server {

class AcceptBalance {
public:
  explicit AcceptBalance(std::size_t loops);

  // Called once per loop, before any loop starts: the loop's place, and the descriptor that
  // wakes it (its ring; -1 for a loop that the listener alone wakes).
  std::size_t join(int wake_fd);

  void opened(std::size_t loop) {
    slots_[loop].connections.fetch_add(1, std::memory_order_relaxed);
  }
  void closed(std::size_t loop) {
    slots_[loop].connections.fetch_sub(1, std::memory_order_relaxed);
  }

  // Whether `loop` holds more than an even share of all the connections and some slack, so that
  // another loop holds fewer than its share. The slack keeps loops that are about even from
  // handing connections back and forth.
  bool over_share(std::size_t loop) const;

  // The loop holding fewest connections, and whether it still has to be woken for a waiting
  // connection: true once until that loop calls woken(), so that a loop that keeps declining
  // does not wake it again and again, and never while that loop waits for the listener itself,
  // which wakes it for the next connection: under steady keep-alive load a loop over its share
  // otherwise sent a wake-up every turn, thousands a second, to a loop that needed none.
  std::size_t lightest() const;
  bool take_wake_up(std::size_t loop);
  void woken(std::size_t loop) {
    slots_[loop].wake_pending.store(false, std::memory_order_relaxed);
  }
  // Whether `loop` waits for the listener now. A loop clears it when that wait ends and, unless
  // it holds more than its share, sets it again before it sleeps: so a loop that finds it set
  // may leave the next connection to that loop without waking it.
  void set_waiting_for_listener(std::size_t loop, bool waiting) {
    slots_[loop].waiting_for_listener.store(waiting, std::memory_order_relaxed);
  }
  int wake_fd(std::size_t loop) const { return slots_[loop].wake_fd; }

private:
  // One cache line per loop: each loop writes its own count on every accept and close.
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> connections{0};
    std::atomic<bool> wake_pending{false};
    std::atomic<bool> waiting_for_listener{false};
    int wake_fd = -1;
  };

  std::uint64_t total() const;

  std::unique_ptr<Slot[]> slots_;
  std::size_t loops_;
  std::size_t joined_ = 0;
};

} // namespace zelbor::server
