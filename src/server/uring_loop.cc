// Completions carry their owner and operation in user_data: a connection pointer (aligned to 8)
// with the operation in the low three bits, or no pointer for the loop's own accept, timer and
// stop event. A wake-up this loop sent to another carries that loop's place, plus one, where the
// pointer would be; the wake-up it receives carries none. A connection that closed is destroyed
// only once the completions of everything it had in flight (cancelled at its close) have come back.
// The page-file reads carry their own tags, under the top bit (server/uring_file_reads.cc), and
// outlive a connection that closes while its read is in flight.
#include "server/uring_loop.h"

#include "base/log.h"
#include "base/system_error.h"
#include "server/accept_one.h"
#include "server/coarse_clock.h"
#include "server/housekeeping.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zelbor::server {
namespace {

constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 16384;
// Receive buffers of the loop, lent to the kernel and back as soon as their bytes are copied
// into the connection that received them: enough for thousands of connections whose requests
// arrive in one batch of completions (fewer make the kernel end their receives with ENOBUFS),
// 8 MiB in all. The kernel takes them round the ring in turn, so a loop that has received 4,096
// times has touched them all; they go back to the system when the loop has no connection left
// (keep_house). A typical request head fits in one.
constexpr unsigned kProvidedBuffers = 4096; // a power of two
constexpr std::size_t kProvidedBufferBytes = 2 * 1024;
// Spare send slots kept beyond those the last housekeeping interval used: the usual reply needs
// one only while its send is in flight.
constexpr std::size_t kMaxSpareSlots = 64;
// Completions handled before what they prepared is submitted.
constexpr unsigned kCompletionBatch = 256;
constexpr unsigned short kBufferGroup = 0;
// Non-blocking accepts one probe of the listener makes past connections that failed before
// they could be accepted.
constexpr int kProbeAccepts = 4;
// Connections a loop within its share takes with non-blocking accepts when the listener is
// ready, the rest waiting for its next turn: as many as its turns are long, that is in
// proportion to the connections it serves, within these bounds. A loop that serves few has
// short turns, and one that took many at once would keep them from the loops that are free
// now (with a connection per request, 64 at once put the p99 above that of 8); a loop that
// serves thousands has long turns, and one that took few a turn would leave the last of a burst
// of thousands waiting in the listen queue for a quarter of a second and more.
constexpr std::size_t kFewestBurstAccepts = 8;
constexpr std::size_t kMostBurstAccepts = 64;
constexpr std::size_t kConnectionsPerBurstAccept = 16;

std::uint64_t tag(const void* owner, UringOp op) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) |
         static_cast<std::uint64_t>(op);
}

// The housekeeping timer's completion, told apart from the accept timer's.
constexpr std::uint64_t kHousekeepingTag =
    (std::uint64_t{1} << 3) | static_cast<std::uint64_t>(UringOp::timeout);

std::uint64_t wake_up_sent_to(std::size_t place) {
  return (static_cast<std::uint64_t>(place + 1) << 3) |
         static_cast<std::uint64_t>(UringOp::wake_up);
}

UringOp op_of(std::uint64_t data) {
  return static_cast<UringOp>(data & 7U);
}

UringConnection& owner_of(std::uint64_t data) {
  return *reinterpret_cast<UringConnection*>(static_cast<std::uintptr_t>(data & ~std::uint64_t{7}));
}

std::uint32_t buffer_id(std::uint32_t flags) {
  return flags >> IORING_CQE_BUFFER_SHIFT;
}

// Multishot receive into provided buffers (Linux 6.0) and the rest of what the transport uses.
bool kernel_is_recent_enough() {
  utsname name{};
  if (::uname(&name) != 0) {
    return false;
  }
  unsigned major = 0;
  if (std::sscanf(name.release, "%u.", &major) != 1) {
    return false;
  }
  return major >= 6;
}

void deliver_file(UringConnection* owner, FileContents contents) {
  owner->on_file_read(std::move(contents));
}

} // namespace

bool uring_transport_available() {
  if (!kernel_is_recent_enough()) {
    return false;
  }
  io_uring_probe* probe = io_uring_get_probe();
  if (probe == nullptr) {
    return false; // io_uring refused: disabled, or filtered by a sandbox
  }
  bool available = true;
  for (const int op :
       {IORING_OP_RECV, IORING_OP_SENDMSG, IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL,
        IORING_OP_TIMEOUT, IORING_OP_PROVIDE_BUFFERS, IORING_OP_CLOSE, IORING_OP_MSG_RING,
        IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_STATX}) {
    available = available && io_uring_opcode_supported(probe, op) != 0;
  }
  io_uring_free_probe(probe);
  return available;
}

UringLoop::UringLoop(const LoopShared& shared)
    : shared_(shared), resources_(shared.settings, shared.process) {}

UringLoop::~UringLoop() {
  if (thread_.joinable()) {
    thread_.join(); // the server has signalled the shared stop event
  }
  if (ring_ready_) {
    io_uring_queue_exit(&ring_); // cancels what is in flight before the connections go
  }
  if (buffer_ring_ != nullptr) {
    ::munmap(buffer_ring_, kProvidedBuffers * sizeof(io_uring_buf));
  }
  if (buffers_ != nullptr) {
    ::munmap(buffers_, kProvidedBuffers * kProvidedBufferBytes);
  }
}

Status UringLoop::set_up() {
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  params.cq_entries = kCompletionEntries;
  int result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
  if (result == -EINVAL) {
    params = io_uring_params{}; // a kernel without cooperative task running
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
  }
  if (result < 0) {
    return system_error("io_uring_setup", -result);
  }
  ring_ready_ = true;
  if ((params.features & IORING_FEAT_NODROP) == 0 ||
      (params.features & IORING_FEAT_FAST_POLL) == 0) {
    return Error{"io_uring_setup: the kernel lacks needed features", ENOSYS};
  }
  if (Status files = file_reads_.set_up(ring_, resources_.page_pool, deliver_file); !files) {
    return files; // no file table of its own: the page could not be read through the ring
  }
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
  result = io_uring_register_buf_ring(&ring_, &registration, 0);
  if (result < 0) {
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
  listener_watch_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!listener_watch_) {
    return system_error("epoll_create1", errno);
  }
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLEXCLUSIVE;
  if (::epoll_ctl(listener_watch_.get(), EPOLL_CTL_ADD, shared_.listener_fd, &watch) != 0) {
    return system_error("epoll_ctl", errno);
  }
  arm_stop_poll();
  balance_place_ = shared_.balance.join(ring_.ring_fd);
  return {};
}

void UringLoop::arm_stop_poll() {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_poll_add(sqe, shared_.stop_fd, POLLIN);
  io_uring_sqe_set_data64(sqe, tag(nullptr, UringOp::stop));
}

Status UringLoop::start() {
  arm_accept();
  thread_ = std::thread([this] { run(); });
  return {};
}

io_uring_sqe* UringLoop::next_sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (sqe == nullptr) {
    io_uring_submit(&ring_); // the queue is full: hand it to the kernel and go on
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void UringLoop::run() {
  while (!stopping_) {
    const int submitted = io_uring_submit_and_wait(&ring_, queued_.empty() ? 1 : 0);
    if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY &&
        submitted != -ETIME) {
      log::fatal(system_error("io_uring_enter", -submitted).text);
    }
    resources_.date.refresh(coarse_seconds());
    // Completions in batches, with what each batch prepared (the replies) submitted before
    // the next is looked at: with thousands of connections one turn can bring thousands of
    // completions, and the first replies should not wait for the last request to be read.
    // Only those that were ready when the turn began: under load each submission brings new
    // ones, and a turn that took them too would never end, so this loop would stop accepting
    // and the connections it set aside would never resume.
    for (unsigned left = io_uring_cq_ready(&ring_); left > 0;) {
      io_uring_cqe* batch[kCompletionBatch];
      const unsigned seen =
          io_uring_peek_batch_cqe(&ring_, batch, left < kCompletionBatch ? left : kCompletionBatch);
      for (unsigned i = 0; i < seen; ++i) {
        dispatch(*batch[i]);
      }
      io_uring_cq_advance(&ring_, seen);
      left = seen < left ? left - seen : 0;
      if (seen == 0 || left == 0) {
        break;
      }
      io_uring_submit(&ring_);
    }
    arm_accept();
    resume_queued();
    reclaim_retired();
    keep_house();
  }
}

void UringLoop::dispatch(const io_uring_cqe& cqe) {
  const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
  if (UringFileReads::owns(data)) {
    file_reads_.complete(data, cqe.res);
    return;
  }
  switch (op_of(data)) {
  case UringOp::accept:
    on_listener_ready(cqe.res);
    return;
  case UringOp::wake_up:
    if (const std::uint64_t sent_to = data >> 3; sent_to == 0) {
      shared_.balance.woken(balance_place_); // the turn's end arms an accept
    } else if (cqe.res < 0) {
      // The message did not reach that loop, which would otherwise stay marked as woken for
      // good, so that no loop could wake it again.
      shared_.balance.woken(static_cast<std::size_t>(sent_to - 1));
    }
    return;
  case UringOp::receive:
    owner_of(data).on_receive(cqe.res, cqe.flags);
    return;
  case UringOp::send:
    owner_of(data).on_send(cqe.res);
    return;
  case UringOp::poll:
    owner_of(data).on_poll(cqe.flags);
    return;
  case UringOp::timeout:
    if (data == kHousekeepingTag) {
      housekeeping_armed_ = false;
      housekeeping_due_ = true;
      return;
    }
    accept_timer_armed_ = false; // the back-off is over: the turn's end arms the accepts again
    return;
  case UringOp::stop:
    if (cqe.res > 0 && (cqe.res & POLLIN) != 0) {
      stopping_ = true;
    } else {
      arm_stop_poll(); // a failed poll is not the stop event: this loop's connections go on
    }
    return;
  case UringOp::ignored:
    return;
  }
}

// The loop waits for connections with a poll through its ring of an epoll instance of its own
// that watches the listener, and accepts them with non-blocking accepts. A ring request on the
// listener itself (an accept, or a poll of it) would hold a reference to the listening socket
// that outlives the process: when the server is killed, the ring's teardown runs later, in a
// kernel worker, and the socket stays in LISTEN for several milliseconds more, so a server
// started again at once fails to bind ("address already in use"). An epoll instance holds no
// reference to what it watches, so the listener goes with the process's descriptor table.
// One poll in flight per loop, armed again at the end of the turn that took its connections: a
// loop in the middle of a long turn has none waiting, so new connections go to loops that can
// take them now.
void UringLoop::arm_accept() {
  if (accept_armed_ || accept_timer_armed_ || listener_failed_ || leaves_accepting_to_others()) {
    return;
  }
  Clock::duration wait{};
  if (!shared_.backoff.may_accept(Clock::now(), wait)) {
    arm_accept_timer(wait);
    return;
  }
  if (shared_.backoff.failing() && !probe_listener()) {
    return;
  }
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_poll_add(sqe, listener_watch_.get(), POLLIN);
  io_uring_sqe_set_data64(sqe, tag(nullptr, UringOp::accept));
  accept_armed_ = true;
}

// While a run of accept failures lasts the listener is probed with a non-blocking accept, which
// ends the probe at once when no connection waits; an accept through the ring would hold the
// probe until the next connection came. False when accepting has to wait again (or has ended).
bool UringLoop::probe_listener() {
  for (int i = 0; i < kProbeAccepts; ++i) {
    const AcceptOutcome outcome = accept_one(shared_, SOCK_CLOEXEC);
    switch (outcome.kind) {
    case AcceptOutcome::Kind::accepted:
      adopt(outcome.fd);
      return true; // the run of failures is over
    case AcceptOutcome::Kind::retry:
      continue;
    case AcceptOutcome::Kind::none:
      break;
    case AcceptOutcome::Kind::shortage:
    case AcceptOutcome::Kind::fatal:
      stop_accepting(outcome);
      return false;
    }
    break;
  }
  shared_.backoff.end_probe();
  return true;
}

void UringLoop::on_listener_ready(int result) {
  accept_armed_ = false;
  if (result < 0) {
    return; // cancelled as the loop stops; any other failure: the turn's end arms it again
  }
  // A poll armed before another loop's failure began a pause waits for the pause to end, as
  // the others do, rather than failing once more.
  Clock::duration wait{};
  if (!shared_.backoff.may_accept(Clock::now(), wait)) {
    arm_accept_timer(wait);
    return;
  }
  if (take_queued()) {
    shared_.backoff.end_probe();
  }
}

// The connections waiting in the listen queue are taken at once, up to a burst, as an epoll loop
// takes them: one a turn left the last of a few thousand waiting for a second or more, behind the
// serving of the first. The last accept finds the queue empty, which costs one system call a
// burst; a loop that the poll woke for a connection another loop took finds it empty at once.
bool UringLoop::take_queued() {
  const std::size_t burst = std::clamp(live_connections_ / kConnectionsPerBurstAccept,
                                       kFewestBurstAccepts, kMostBurstAccepts);
  for (std::size_t i = 0; i < burst && !shared_.balance.over_share(balance_place_); ++i) {
    const AcceptOutcome outcome = accept_one(shared_, SOCK_CLOEXEC);
    switch (outcome.kind) {
    case AcceptOutcome::Kind::accepted:
      adopt(outcome.fd);
      continue;
    case AcceptOutcome::Kind::retry:
      continue;
    case AcceptOutcome::Kind::none:
      return true;
    case AcceptOutcome::Kind::shortage:
    case AcceptOutcome::Kind::fatal:
      stop_accepting(outcome);
      return false;
    }
  }
  return true;
}

// A shortage of descriptors or memory pauses accepting for the back-off; any other failure of
// the listener ends accepting for good.
void UringLoop::stop_accepting(const AcceptOutcome& outcome) {
  if (outcome.kind == AcceptOutcome::Kind::shortage) {
    arm_accept_timer(outcome.delay);
  } else {
    listener_failed_ = true;
  }
}

void UringLoop::arm_accept_timer(Clock::duration wait) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  accept_delay_.tv_sec = nanoseconds / 1'000'000'000;
  accept_delay_.tv_nsec = nanoseconds % 1'000'000'000;
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_timeout(sqe, &accept_delay_, 0, 0);
  io_uring_sqe_set_data64(sqe, tag(nullptr, UringOp::timeout));
  accept_timer_armed_ = true;
}

// Declines while this loop holds more than its share, and wakes the loop that holds fewest: that
// loop may hold no accept, having declined itself when it held more, with nothing since to give
// it a turn.
bool UringLoop::leaves_accepting_to_others() {
  AcceptBalance& balance = shared_.balance;
  if (!balance.over_share(balance_place_)) {
    return false;
  }
  const std::size_t lightest = balance.lightest();
  if (balance.take_wake_up(lightest)) {
    io_uring_sqe* sqe = next_sqe();
    io_uring_prep_msg_ring(sqe, balance.wake_fd(lightest), 0, tag(nullptr, UringOp::wake_up), 0);
    io_uring_sqe_set_data64(sqe, wake_up_sent_to(lightest));
  }
  return true;
}

void UringLoop::adopt(int fd) {
  UringConnection* connection = connections_.create(*this, resources_, fd);
  if (connection == nullptr) {
    ::close(fd); // no memory for it: closed without a reply
    return;
  }
  shared_.balance.opened(balance_place_);
  ++live_connections_;
  connection->start();
}

void UringLoop::prepare_receive(UringConnection& connection, int fd) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, tag(&connection, UringOp::receive));
}

void UringLoop::prepare_send(UringConnection& connection, int fd, SendSlot& slot) {
  io_uring_sqe* sqe = next_sqe();
  if (slot.message.msg_iovlen == 1) {
    // A small reply is one piece (head and body side by side): a plain send spares the kernel
    // copying in a message header and its vector.
    io_uring_prep_send(sqe, fd, slot.vectors[0].iov_base, slot.vectors[0].iov_len, MSG_NOSIGNAL);
  } else {
    io_uring_prep_sendmsg(sqe, fd, &slot.message, MSG_NOSIGNAL);
  }
  io_uring_sqe_set_data64(sqe, tag(&connection, UringOp::send));
}

void UringLoop::prepare_poll(UringConnection& connection, int fd) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_poll_multishot(sqe, fd, POLLOUT | POLLRDHUP);
  io_uring_sqe_set_data64(sqe, tag(&connection, UringOp::poll));
}

void UringLoop::prepare_cancel(UringConnection& connection, UringOp op) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_cancel64(sqe, tag(&connection, op), 0);
  io_uring_sqe_set_data64(sqe, tag(nullptr, UringOp::ignored));
}

void UringLoop::prepare_close(int fd) {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data64(sqe, tag(nullptr, UringOp::ignored));
}

std::string_view UringLoop::provided_buffer(std::uint32_t flags, int length) const {
  return {buffers_ + buffer_id(flags) * kProvidedBufferBytes, static_cast<std::size_t>(length)};
}

void UringLoop::recycle_buffer(std::uint32_t flags) {
  receive_buffers_touched_ = true;
  const std::uint32_t id = buffer_id(flags);
  io_uring_buf_ring_add(buffer_ring_, buffers_ + id * kProvidedBufferBytes,
                        static_cast<unsigned>(kProvidedBufferBytes),
                        static_cast<unsigned short>(id), io_uring_buf_ring_mask(kProvidedBuffers),
                        0);
  io_uring_buf_ring_advance(buffer_ring_, 1);
}

SendSlot* UringLoop::take_send_slot() {
  if (!spare_slots_.empty()) {
    SendSlot* slot = spare_slots_.back().release();
    spare_slots_.pop_back();
    unused_slots_ = std::min(unused_slots_, spare_slots_.size());
    return slot;
  }
  return new (std::nothrow) SendSlot;
}

void UringLoop::give_back(SendSlot* slot) {
  if (spare_slots_.size() >= kMaxSpareSlots) {
    delete slot;
    return;
  }
  spare_slots_.emplace_back(slot);
}

void UringLoop::queue(UringConnection& connection) {
  if (!connection.queued) {
    connection.queued = true;
    queued_.push_back(&connection);
  }
}

void UringLoop::retire(UringConnection& connection) {
  if (!connection.retired) {
    connection.retired = true;
    retired_.push_back(&connection);
    shared_.balance.closed(balance_place_);
  }
}

void UringLoop::resume_queued() {
  resuming_.swap(queued_);
  for (UringConnection* connection : resuming_) {
    connection->queued = false;
    if (!connection->retired) {
      connection->resume();
    }
  }
  resuming_.clear();
}

void UringLoop::reclaim_retired() {
  for (std::size_t i = 0; i < retired_.size();) {
    UringConnection* connection = retired_[i];
    if (!connection->reclaimable()) {
      ++i;
      continue;
    }
    retired_[i] = retired_.back();
    retired_.pop_back();
    connections_.destroy(connection);
    --live_connections_;
  }
}

bool UringLoop::holds_spares() const {
  return resources_.holds_spares() || !spare_slots_.empty() || connections_.holds_empty_chunks() ||
         file_reads_.holds_spares() || (receive_buffers_touched_ && live_connections_ == 0);
}

// The receive buffers are given back only while the loop has no connection, so no receive is
// armed that the kernel could be filling: the pages come back zeroed on their next use, and
// the buffer ring that lists them is left as it is. While connections remain, the kernel takes
// buffers round the whole ring and they stay resident.
void UringLoop::keep_house() {
  if (housekeeping_due_) {
    housekeeping_due_ = false;
    std::size_t released = 0;
    const std::size_t slots = std::min(unused_slots_, spare_slots_.size());
    spare_slots_.erase(spare_slots_.begin(),
                       spare_slots_.begin() + static_cast<std::ptrdiff_t>(slots));
    unused_slots_ = spare_slots_.size();
    released += slots * sizeof(SendSlot) + connections_.release_empty_chunks() +
                file_reads_.release_unused();
    if (receive_buffers_touched_ && live_connections_ == 0 &&
        ::madvise(buffers_, kProvidedBuffers * kProvidedBufferBytes, MADV_DONTNEED) == 0) {
      receive_buffers_touched_ = false;
      released += kProvidedBuffers * kProvidedBufferBytes;
    }
    give_back_unused(resources_, released);
  }
  if (!housekeeping_armed_ && holds_spares()) {
    io_uring_sqe* sqe = next_sqe();
    housekeeping_delay_.tv_sec = 0;
    housekeeping_delay_.tv_nsec = std::chrono::nanoseconds(kHousekeepingInterval).count();
    io_uring_prep_timeout(sqe, &housekeeping_delay_, 0, 0);
    io_uring_sqe_set_data64(sqe, kHousekeepingTag);
    housekeeping_armed_ = true;
  }
}

} // namespace zelbor::server
