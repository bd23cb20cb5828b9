// A loop's housekeeping: every half second, while the loop keeps anything it could give back,
// what the last interval did not use goes back to the system. A loop that keeps nothing sets no
// timer, so an idle server sleeps. No connection is ever timed by this.
#pragma once

#include "http/loop_resources.h"

#include <chrono>
#include <cstddef>

namespace zelbor::server {

inline constexpr std::chrono::milliseconds kHousekeepingInterval{500};

// Gives back the loop's pooled buffers and states that stayed spare for a whole interval, and
// with them (and `released_elsewhere` bytes the transport freed itself) the heap memory that
// malloc would otherwise keep for the next peak.
void give_back_unused(http::LoopResources& resources, std::size_t released_elsewhere);

// Called once on a loop's thread before it serves: extends the thread's heap to what the loop
// may hold at its peak and frees it again, so that the first burst finds the heap's mapping in
// place. Takes no memory: the pages are never touched.
void extend_heap_for_peak(const http::LoopResources& resources);

} // namespace zelbor::server
