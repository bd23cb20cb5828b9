/*
 * Keeps connection states and buffers for reuse between requests on one loop. States are taken
 * from and returned to the back of one vector while a low-water mark tracks how many stayed
 * untouched; housekeeping frees that many from the front, then has the pools release theirs. The
 * public constructors all end in one private constructor, which sizes everything from the loop's
 * share of spares.
 */
#include "http/loop_resources.h"

#include "http/connection_state.h"

#include <algorithm>
#include <new>

namespace zelbor::http {

LoopResources::LoopResources(const ServeSettings& serve_settings,
                             ProcessResources& shared_resources)
    : LoopResources(serve_settings, shared_resources, nullptr) {}

LoopResources::LoopResources(const ServeSettings& serve_settings)
    : LoopResources(serve_settings, std::make_unique<ProcessResources>()) {}

// `std::move` is only a cast here, so `*owned` is still valid; the pointer is emptied later, when
// own_process is initialised.
LoopResources::LoopResources(const ServeSettings& serve_settings,
                             std::unique_ptr<ProcessResources>&& owned)
    : LoopResources(serve_settings, *owned, std::move(owned)) {}

// With four loops, max_spares is 4096 / 4 = 1024, which bounds the input pool at 1024 * 8 KiB = 8
// MiB.
LoopResources::LoopResources(const ServeSettings& serve_settings,
                             ProcessResources& shared_resources,
                             std::unique_ptr<ProcessResources>&& owned)
    : own_process(std::move(owned)), process(shared_resources), settings(serve_settings),
      max_spares(shared_resources.spares_per_loop()), input_pool{kInputBytes, 64 * 1024, max_spares,
                                                                 max_spares * kInputBytes},
      page_pool{ProcessResources::kPageBytes, 8 * 1024 * 1024, max_spares,
                std::max<std::size_t>(16 * 1024 * 1024, max_spares * ProcessResources::kPageBytes),
                &shared_resources.page_budget},
      arena_pool{kArenaBytes, 256 * 1024, max_spares, max_spares * kArenaBytes} {
  // return_state() stays within this capacity, so handing a state back never reallocates the
  // vector.
  spare_states.reserve(max_spares);
}

// Defined here because destroying spare_states needs the complete ConnectionState, which the
// header only forward-declares.
LoopResources::~LoopResources() = default;

ConnectionState* LoopResources::take_state() {
  thread_.check();
  if (!spare_states.empty()) {
    ConnectionState* state = spare_states.back().release();
    spare_states.pop_back();
    unused_states = std::min(unused_states, spare_states.size());
    return state;
  }
  return new (std::nothrow) ConnectionState(arena_pool, process.shared_bodies);
}

// Not checked for its thread: a loop's connections, and the states they hold, may be destroyed
// on another thread once the loop's own has ended.
void LoopResources::return_state(ConnectionState* state) {
  state->clear();
  if (spare_states.size() < max_spares) {
    spare_states.emplace_back(state);
  } else {
    delete state;
  }
}

std::size_t LoopResources::release_unused() {
  thread_.check();
  const std::size_t states = std::min(unused_states, spare_states.size());
  // If ten spares fell to three and rose to eight, the mark is three: the front three go and five
  // stay.
  spare_states.erase(spare_states.begin(),
                     spare_states.begin() + static_cast<std::ptrdiff_t>(states));
  unused_states = spare_states.size();
  return states * sizeof(ConnectionState) + page_pool.release_unused() +
         input_pool.release_unused() + arena_pool.release_unused();
}

bool LoopResources::holds_spares() const {
  return !spare_states.empty() || page_pool.free_count() > 0 || input_pool.free_count() > 0 ||
         arena_pool.free_count() > 0;
}

} // namespace zelbor::http
