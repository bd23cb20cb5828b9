// malloc keeps freed memory for reuse: after a peak of thousands of connections the heap holds
// their states and buffers long after they have gone. Trimming it costs a walk of its free
// lists, which is why it happens only on a tick that actually gave something back. Under a
// sanitizer the allocator is the sanitizer's own, which gives memory back by itself, and
// glibc's trim would walk a heap that was never set up.
//
// Each loop's thread allocates from a heap of its own, which glibc reserves as address space
// and makes usable only as far as it has grown: every allocation past that point changes the
// heap's mapping, and a change to the address space holds the process's mapping lock for
// writing while every other thread's page fault waits for it. An io_uring loop has every
// request of a turn in progress at once, each with its state and buffers, so in the first
// burst of a fresh server each loop made thousands of such allocations: with 4,096
// connections opened at once on four loops, the loops stalled together, in page faults and in
// the heap's growth, for about 20 ms several times in the first 300 ms, and the p99 of the
// burst's requests was 68-84 ms, against 46-72 once the heaps had grown in advance. Grown once
// and freed, a heap keeps its mapping (only its pages go back to the system), so later growth
// up to that size changes no mapping.
#include "server/housekeeping.h"

#include "base/sanitizer_allocator.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <malloc.h>

namespace zelbor::server {

void give_back_unused(http::LoopResources& resources, std::size_t released_elsewhere) {
  const std::size_t released = resources.release_unused() + released_elsewhere;
#ifndef ZELBOR_SANITIZER_ALLOCATOR
  if (released > 0) {
    ::malloc_trim(0);
  }
#else
  (void)released;
#endif
}

void extend_heap_for_peak(const http::LoopResources& resources) {
#ifndef ZELBOR_SANITIZER_ALLOCATOR
  // A request in progress holds an input buffer, a reply arena, a page buffer, its state and
  // its send slot; the loop keeps spares for max_spares of them. Blocks below the mapping
  // threshold set in main() come from the heap; glibc's heaps hold 64 MiB each.
  constexpr std::size_t kBlock = 512 * 1024;
  constexpr std::size_t kMostBlocks = 96; // 48 MiB
  constexpr std::size_t kBytesPerRequest = http::LoopResources::kInputBytes +
                                           http::LoopResources::kArenaBytes +
                                           http::ProcessResources::kPageBytes + 4 * 1024;
  const std::size_t blocks =
      std::min(kMostBlocks, resources.max_spares * kBytesPerRequest / kBlock);
  std::array<void*, kMostBlocks> held{};
  for (std::size_t i = 0; i < blocks; ++i) {
    held[i] = std::malloc(kBlock);
  }
  // In the order they were taken: the last, beside the heap's top, goes last, so the heap is
  // trimmed once.
  for (std::size_t i = 0; i < blocks; ++i) {
    std::free(held[i]);
  }
#else
  (void)resources;
#endif
}

} // namespace zelbor::server
