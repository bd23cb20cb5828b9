#include "http/serve_settings.h"

#include <new>

namespace zelbor::http {
namespace {

constexpr std::size_t kMaxSpareQueues = 256;

} // namespace

OutputQueue* LoopResources::take_queue() {
  if (!spare_queues.empty()) {
    OutputQueue* queue = spare_queues.back().release();
    spare_queues.pop_back();
    return queue;
  }
  return new (std::nothrow) OutputQueue(arena_pool);
}

void LoopResources::return_queue(OutputQueue* queue) {
  queue->clear();
  if (spare_queues.size() < kMaxSpareQueues) {
    spare_queues.emplace_back(queue);
  } else {
    delete queue;
  }
}

} // namespace zelbor::http
