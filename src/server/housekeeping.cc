// malloc keeps freed memory for reuse: after a peak of thousands of connections the heap holds
// their states and buffers long after they have gone. Trimming it costs a walk of its free
// lists, which is why it happens only on a tick that actually gave something back. Under a
// sanitizer the allocator is the sanitizer's own, which gives memory back by itself, and
// glibc's trim would walk a heap that was never set up.
#include "server/housekeeping.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELBOR_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELBOR_SANITIZER_ALLOCATOR 1
#endif
#endif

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

} // namespace zelbor::server
