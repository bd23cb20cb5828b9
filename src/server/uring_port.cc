#include "server/uring_port.h"

#include "base/system_error.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/mman.h>

namespace zelbor::server {
namespace {

// Receive buffers of the loop, lent to the kernel and back as soon as their bytes are copied
// into the connection that received them. The kernel takes them round the ring in turn: few
// enough that a buffer is written again while it is still in the core's cache, enough that an
// enter's few hundred receives seldom find none free (ENOBUFS, after which the receive is armed
// again). 512 KiB in all, given back to the system once the loop's traffic stops
// (release_unused). A typical request head fits in one.
constexpr unsigned kProvidedBuffers = 256; // a power of two
constexpr std::size_t kProvidedBufferBytes = 2 * 1024;
constexpr unsigned short kBufferGroup = 0;

std::uint32_t buffer_id(std::uint32_t flags) {
  return flags >> IORING_CQE_BUFFER_SHIFT;
}

} // namespace

UringPort::~UringPort() {
  if (buffer_ring_ != nullptr) {
    ::munmap(buffer_ring_, kProvidedBuffers * sizeof(io_uring_buf));
  }
  if (buffers_ != nullptr) {
    ::munmap(buffers_, kProvidedBuffers * kProvidedBufferBytes);
  }
}

Status UringPort::set_up(io_uring& ring) {
  ring_ = &ring;
  void* ring_memory = ::mmap(nullptr, kProvidedBuffers * sizeof(io_uring_buf),
                             PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring_memory == MAP_FAILED) {
    return system_error("mmap", errno);
  }
  buffer_ring_ = static_cast<io_uring_buf_ring*>(ring_memory);
  io_uring_buf_ring_init(buffer_ring_);
  io_uring_buf_reg registration{};
  registration.ring_addr =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ring_memory));
  registration.ring_entries = kProvidedBuffers;
  registration.bgid = kBufferGroup;
  if (const int result = io_uring_register_buf_ring(ring_, &registration, 0); result < 0) {
    return system_error("io_uring_register_buf_ring", -result);
  }
  void* buffer_memory = ::mmap(nullptr, kProvidedBuffers * kProvidedBufferBytes,
                               PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer_memory == MAP_FAILED) {
    return system_error("mmap", errno);
  }
  buffers_ = static_cast<char*>(buffer_memory);
  const int mask = io_uring_buf_ring_mask(kProvidedBuffers);
  for (unsigned i = 0; i < kProvidedBuffers; ++i) {
    io_uring_buf_ring_add(buffer_ring_, buffers_ + i * kProvidedBufferBytes,
                          static_cast<unsigned>(kProvidedBufferBytes),
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buffer_ring_, static_cast<int>(kProvidedBuffers));
  return {};
}

void UringPort::prepare_receive(const void* owner, int fd) {
  thread_.check();
  io_uring_sqe* sqe = server::next_sqe(*ring_);
  io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, uring_tag(owner, UringOp::receive));
}

void UringPort::prepare_send(const void* owner, int fd, SendSlot& slot) {
  thread_.check();
  io_uring_sqe* sqe = server::next_sqe(*ring_);
  if (slot.message.msg_iovlen == 1) {
    // A small reply is one piece (head and body side by side): a plain send spares the kernel
    // copying in a message header and its vector.
    io_uring_prep_send(sqe, fd, slot.vectors[0].iov_base, slot.vectors[0].iov_len, MSG_NOSIGNAL);
  } else {
    io_uring_prep_sendmsg(sqe, fd, &slot.message, MSG_NOSIGNAL);
  }
  io_uring_sqe_set_data64(sqe, uring_tag(owner, UringOp::send));
}

void UringPort::prepare_poll(const void* owner, int fd) {
  thread_.check();
  io_uring_sqe* sqe = server::next_sqe(*ring_);
  io_uring_prep_poll_multishot(sqe, fd, POLLOUT | POLLRDHUP);
  io_uring_sqe_set_data64(sqe, uring_tag(owner, UringOp::poll));
}

void UringPort::prepare_cancel(const void* owner, UringOp op) {
  thread_.check();
  io_uring_sqe* sqe = server::next_sqe(*ring_);
  io_uring_prep_cancel64(sqe, uring_tag(owner, op), 0);
  io_uring_sqe_set_data64(sqe, uring_tag(nullptr, UringOp::ignored));
}

void UringPort::prepare_close(int fd) {
  thread_.check();
  io_uring_sqe* sqe = server::next_sqe(*ring_);
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data64(sqe, uring_tag(nullptr, UringOp::ignored));
}

std::string_view UringPort::received(std::uint32_t flags, int length) const {
  return {buffers_ + buffer_id(flags) * kProvidedBufferBytes, static_cast<std::size_t>(length)};
}

void UringPort::recycle(std::uint32_t flags) {
  thread_.check();
  buffers_touched_ = true;
  received_lately_ = true;
  const std::uint32_t id = buffer_id(flags);
  io_uring_buf_ring_add(buffer_ring_, buffers_ + id * kProvidedBufferBytes,
                        static_cast<unsigned>(kProvidedBufferBytes),
                        static_cast<unsigned short>(id), io_uring_buf_ring_mask(kProvidedBuffers),
                        0);
  io_uring_buf_ring_advance(buffer_ring_, 1);
}

std::uint32_t UringPort::take_send_slot() {
  thread_.check();
  std::uint32_t id = 0;
  if (free_slots_.empty()) {
    slots_.emplace_back();
    id = static_cast<std::uint32_t>(slots_.size());
  } else {
    id = free_slots_.back();
    free_slots_.pop_back();
  }
  std::unique_ptr<SendSlot>& slot = slots_[id - 1];
  if (slot != nullptr) {
    --spare_slots_;
    unused_slots_ = std::min(unused_slots_, spare_slots_);
  } else {
    slot.reset(new (std::nothrow) SendSlot);
    if (slot == nullptr) {
      free_slots_.push_back(id);
      return 0;
    }
  }
  return id;
}

// A slot keeps its memory when its send completes, however many are spare: under load every
// connection of a loop can have a send in flight at once, and a loop that kept fewer spares
// than that made a slot anew for most replies. Those that a whole housekeeping interval left
// unused go back then (release_unused).
void UringPort::give_back(std::uint32_t id) {
  thread_.check();
  ++spare_slots_;
  free_slots_.push_back(id);
}

// The receive buffers go back to the system once the kernel cannot be filling one of them: the
// pages come back zeroed on their next use, and the buffer ring that lists them is left as it
// is. That is so while the loop has no connection, since no receive is armed. With deferred task
// running the kernel fills a provided buffer only inside this thread's io_uring_enter, and posts
// its completion in the same step; so once a housekeeping interval has passed without a receive,
// and no completion waits to be read, every buffer the kernel took has been seen and recycled,
// and the loop's idle connections no longer keep the buffers their last requests touched.
std::size_t UringPort::release_unused(bool no_connections) {
  // The spares that the last interval did not need keep their numbers but not their memory.
  std::size_t slots = std::min(unused_slots_, spare_slots_);
  const std::size_t released_slots = slots;
  for (std::size_t i = 0; slots > 0 && i < free_slots_.size(); ++i) {
    if (std::unique_ptr<SendSlot>& slot = slots_[free_slots_[i] - 1]; slot != nullptr) {
      slot.reset();
      --slots;
    }
  }
  spare_slots_ -= released_slots;
  unused_slots_ = spare_slots_;
  std::size_t released = released_slots * sizeof(SendSlot) + file_reads_.release_unused();
  if (spare_slots_ == 0 && free_slots_.size() == slots_.size() && !slots_.empty()) {
    // No send in flight and no spare: the numbers start again from 1.
    released +=
        slots_.capacity() * sizeof(slots_[0]) + free_slots_.capacity() * sizeof(free_slots_[0]);
    slots_.clear();
    slots_.shrink_to_fit();
    free_slots_.clear();
    free_slots_.shrink_to_fit();
  }
  const bool quiet = !received_lately_ && (ring_->flags & IORING_SETUP_DEFER_TASKRUN) != 0 &&
                     io_uring_cq_ready(ring_) == 0 && !io_uring_cq_has_overflow(ring_);
  received_lately_ = false;
  if (buffers_touched_ && (no_connections || quiet) &&
      ::madvise(buffers_, kProvidedBuffers * kProvidedBufferBytes, MADV_DONTNEED) == 0) {
    buffers_touched_ = false;
    released += kProvidedBuffers * kProvidedBufferBytes;
  }
  return released;
}

bool UringPort::holds_spares(bool no_connections) const {
  return !slots_.empty() || file_reads_.holds_spares() ||
         (buffers_touched_ && (no_connections || (ring_->flags & IORING_SETUP_DEFER_TASKRUN) != 0));
}

} // namespace zelbor::server
