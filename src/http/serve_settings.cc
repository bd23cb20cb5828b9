#include "http/serve_settings.h"

#include <new>

namespace zelbor::http {

ConnectionState* LoopResources::take_state() {
  if (!spare_states.empty()) {
    ConnectionState* state = spare_states.back().release();
    spare_states.pop_back();
    return state;
  }
  return new (std::nothrow) ConnectionState(arena_pool, shared_bodies);
}

void LoopResources::return_state(ConnectionState* state) {
  state->input = Buffer{};
  state->output.clear();
  state->held_head = std::string{};
  state->chunked = ChunkedDecoder{};
  state->chunked_limit = state->body_left = state->linger_budget = 0;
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

} // namespace zelbor::http
