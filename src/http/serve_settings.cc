/*
 * Recycles connection states for a loop and gives back those it has not needed. Taking and
 * returning both work at the back of the spare list, while release_unused trims the front by the
 * lowest spare count seen since its last call.
 */
#include "http/serve_settings.h"

#include <algorithm>
#include <new>

namespace zelbor::http {

ConnectionState* LoopResources::take_state() {
  if (!spare_states.empty()) {
    ConnectionState* state = spare_states.back().release();
    spare_states.pop_back();
    unused_states = std::min(unused_states, spare_states.size());
    return state;
  }
  // Null when there is no memory for the object, so the caller must check.
  return new (std::nothrow) ConnectionState(arena_pool, process.shared_bodies);
}

void LoopResources::return_state(ConnectionState* state) {
  state->input = Buffer{};
  state->output.clear();
  state->held_head = std::string{};
  state->chunked = ChunkedDecoder{};
  state->chunked_limit = state->body_left = 0;
  state->scanned = 0;
  state->file_wanted = nullptr;
  state->file.reset();
  state->held_too_large = false;
  if (spare_states.size() < kMaxSpareStates) {
    spare_states.emplace_back(state);
  } else {
    delete state;
  }
}

// With 5 spares left by the last call, a dip to 2 and a rise to 4, this frees 2 and keeps 2.
std::size_t LoopResources::release_unused() {
  const std::size_t states = std::min(unused_states, spare_states.size());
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
