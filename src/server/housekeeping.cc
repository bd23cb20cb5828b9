// malloc keeps freed memory for reuse: after a peak of thousands of connections the heap holds
// their states and buffers long after they have gone. Trimming it costs a walk of its free
// lists, which is why it happens only on a tick that actually gave something back.
#include "server/housekeeping.h"

#include <malloc.h>

namespace zelbor::server {

void give_back_unused(http::LoopResources& resources, std::size_t released_elsewhere) {
  if (resources.release_unused() + released_elsewhere > 0) {
    ::malloc_trim(0);
  }
}

} // namespace zelbor::server
