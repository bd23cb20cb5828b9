// Completions carry their owner and operation in user_data (server/uring_user_data.h): a
// connection pointer with the operation in the low three bits, or no pointer for the loop's own
// accept, timers, stop event and wake-ups. A connection that closed is destroyed only once the
// completions of everything it had in flight (cancelled at its close) have come back. The
// page-file reads carry their own tags, under the top bit, and outlive a connection that closes
// while its read is in flight.
#include "server/uring_loop.h"

#include "base/log.h"
#include "base/system_error.h"
#include "server/coarse_clock.h"
#include "server/housekeeping.h"
#include "server/uring_dispatch.h"
#include "server/uring_sqe.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>

namespace zelbor::server {
namespace {

constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 16384;
// Completions handled before what they prepared is submitted.
constexpr unsigned kCompletionBatch = 256;
// The batches of a turn that begins with more than one batch ready (a loop with many busy
// connections): small enough that what a batch touches is still in the core's cache when the
// completions its submission brings are handled. A quiet turn keeps whole batches: smaller
// submissions only cost it. (bench/README.md, "Tuning of the io_uring loop", has the runs
// behind each of these constants.)
constexpr unsigned kBusyBatch = 64;
// Connections from which a loop handles each batch's requests to their replies before it looks
// at the next batch (see handle_depth_first()): past this many the cache misses of breadth
// first cost more than the extra submissions.
constexpr std::size_t kDepthFirstConnections = 512;
// Completions a depth-first turn takes at once.
constexpr unsigned kDepthFirstBatch = 32;
// Completions a depth-first turn handles for one batch past the batch itself, that its
// submissions brought: its requests' page reads and sends.
constexpr unsigned kDepthFirstFollowUps = 4 * kDepthFirstBatch;
// Completions a turn handles, past those that were ready when it began, that its own
// submissions brought: bounded, because the turn's end is where the loop takes new connections.
constexpr unsigned kFollowUpCompletions = 1024;
// Further enters a turn makes for completions still due after its first (see collect_due()):
// more replies sent together, without a turn so long that it becomes a busy one.
constexpr unsigned kCollectingEnters = 2;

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
}

Status UringLoop::set_up() {
  io_uring_params params{};
  // The kernel flags in the submission ring when completions wait to be posted (TASKRUN_FLAG),
  // so that a loop turn knows without a system call whether to collect more or to sleep.
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                 IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_R_DISABLED;
  params.cq_entries = kCompletionEntries;
  int result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
  if (result == -EINVAL) {
    params = io_uring_params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    params.cq_entries = kCompletionEntries;
    result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
  }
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
  if (Status files = port_.file_reads().set_up(ring_); !files) {
    return files; // no file table of its own: the page could not be read through the ring
  }
  if (Status buffers = port_.set_up(ring_); !buffers) {
    return buffers;
  }
  arm_stop_poll();
  accept_.set_up(ring_.ring_fd, adopt, this);
  return {};
}

void UringLoop::arm_stop_poll() {
  io_uring_sqe* sqe = port_.next_sqe();
  io_uring_prep_poll_add(sqe, shared_.stop_fd, POLLIN);
  io_uring_sqe_set_data64(sqe, uring_tag(nullptr, UringOp::stop));
}

Status UringLoop::start() {
  thread_ = std::thread([this] { run(); });
  return {};
}

void UringLoop::run() {
  if ((ring_.flags & IORING_SETUP_R_DISABLED) != 0) {
    // This thread becomes the ring's one submitter (liburing 2.3 lacks the wrapper).
    ::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0);
  }
  // Entered without looking the ring's descriptor up in the process's table each time; where
  // the kernel refuses, the descriptor is used as before.
  ring_fd_registered_ = io_uring_register_ring_fd(&ring_) == 1;
  extend_heap_for_peak(resources_);
  accept_.arm();
  while (!stopping_) {
    const int submitted = enter();
    if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY &&
        submitted != -ETIME) {
      log::fatal(system_error("io_uring_enter", -submitted).text);
    }
    collect_due();
    give_back_held_completions(); // the last turn handled them (see enter())
    resources_.date.refresh(coarse_seconds());
    handle_completions();
    accept_.arm();
    resume_queued();
    reclaim_retired();
    keep_house();
  }
}

// Completions in batches, with what each batch prepared (the replies, the page reads)
// submitted before the next is looked at: with thousands of connections one turn can bring
// thousands of completions, and the first replies should not wait for the last request to be
// read. Much of what a batch submits completes inside the submission (an open, a read from the
// page cache, a send that the socket takes whole), and a busy turn handles those next, while
// the batch's connections are still in the cache, rather than on the next turn after every
// other connection's. Bounded: under load each submission also brings new requests, and a
// turn that took them all would never end, so this loop would stop accepting; the connections
// set aside resume before each such submission, as they do at the turn's end. Nor does a turn
// in which the listener was ready go on: new connections are coming, and the turn's end is
// where the loop takes more of them. With 4,096 connections opened at once on four loops, the
// p99 of their requests was then 65-68 ms, against 76-92 ms for turns that went on.
void UringLoop::handle_completions() {
  const bool depth_first = connections_.size() >= kDepthFirstConnections;
  port_.file_reads().set_unlinked(depth_first);
  if (depth_first) {
    handle_depth_first();
    return;
  }
  unsigned left = io_uring_cq_ready(&ring_);
  const bool busy = left > kCompletionBatch;
  unsigned follow_ups = busy ? kFollowUpCompletions : 0;
  // The listener's poll, armed when the turn began, completing in it: new connections wait.
  const bool accept_was_armed = accept_.polling();
  while (left > 0) {
    // A quiet turn's batches are whole but for the first, so that the last one, which enter()
    // may hold, is as large as the turn allows.
    const unsigned wanted = busy                           ? std::min(left, kBusyBatch)
                            : left % kCompletionBatch == 0 ? kCompletionBatch
                                                           : left % kCompletionBatch;
    io_uring_cqe* batch[kCompletionBatch];
    const unsigned seen = io_uring_peek_batch_cqe(&ring_, batch, wanted);
    for (unsigned i = 0; i < seen; ++i) {
      dispatch(*batch[i]);
    }
    left = seen < left ? left - seen : 0;
    const bool listener_was_ready = accept_was_armed && !accept_.polling();
    if (left == 0 && seen > 0 && follow_ups > 0 && !listener_was_ready) {
      resume_queued();
      io_uring_submit(&ring_);
      // The batch is still in the ring: what is ready past it came with the submission.
      if (const unsigned brought = io_uring_cq_ready(&ring_) - seen; brought > 0) {
        io_uring_cq_advance(&ring_, seen);
        left = std::min(brought, follow_ups);
        follow_ups -= left;
        continue;
      }
    }
    if (seen == 0 || left == 0) {
      // Held only while more are due: an idle loop's housekeeping must find the ring empty to
      // give its receive buffers back.
      if (due()) {
        held_completions_ = seen;
      } else {
        io_uring_cq_advance(&ring_, seen);
      }
      return;
    }
    io_uring_cq_advance(&ring_, seen);
    io_uring_submit(&ring_);
  }
}

// A loop with many connections takes the completions that were ready when the turn began 32 at
// a time, and after each batch submits what it prepared and handles at once what that
// submission brought (the requests' page reads, then their sends, which mostly complete inside
// the submission), before the next batch: a request goes from its arrival to its reply while
// what it touched is still in the core's cache. Turns that handled every ready completion
// before those their submissions brought had a thousand other requests handled between a
// request's arrival and the completion of its read. These submissions run none of the ring's
// pending work (submit_only()), which would post new requests too: those wait for the next
// turn's enter, so that a turn ends once its requests have their replies (with io_uring_submit()
// instead, 5% fewer requests a second). The completions are handled where they lie in the
// ring, given back at the turn's end; what the submissions bring lies past all that was ready.
void UringLoop::handle_depth_first() {
  const unsigned head = *ring_.cq.khead;
  const unsigned ready_end = head + io_uring_cq_ready(&ring_);
  unsigned brought = ready_end; // the first completion not yet handled past those ready
  const auto at = [this](unsigned index) -> const io_uring_cqe& {
    return ring_.cq.cqes[io_uring_cqe_index(&ring_, index, ring_.cq.ring_mask)];
  };
  for (unsigned next = head; next != ready_end;) {
    const unsigned batch_end =
        ready_end - next > kDepthFirstBatch ? next + kDepthFirstBatch : ready_end;
    for (; next != batch_end; ++next) {
      dispatch(at(next));
    }
    for (unsigned follow_ups = kDepthFirstFollowUps; follow_ups > 0;) {
      resume_queued();
      submit_only(ring_, ring_fd_registered_);
      const unsigned tail = io_uring_smp_load_acquire(ring_.cq.ktail);
      if (tail == brought) {
        break;
      }
      const unsigned end = brought + std::min(tail - brought, follow_ups);
      follow_ups -= end - brought;
      for (; brought != end; ++brought) {
        dispatch(at(brought));
      }
    }
  }
  io_uring_cq_advance(&ring_, brought - head); // what is past it waits for the next turn
}

void UringLoop::give_back_held_completions() {
  io_uring_cq_advance(&ring_, held_completions_);
  held_completions_ = 0;
}

void UringLoop::resume_queued() {
  port_.file_reads().begin_resuming();
  roster_.resume_queued(
      [this](UringConnection& connection) { handle(connection, connection.resume()); });
  port_.file_reads().end_resuming();
}

bool UringLoop::due() const {
  return (IO_URING_READ_ONCE(*ring_.sq.kflags) & IORING_SQ_TASKRUN) != 0;
}

// Submits what the turn prepared and collects the completions of the next. With deferred task
// running the kernel posts a completion only inside this thread's io_uring_enter, and one enter
// posts at most 20 of those that are due unless it waits for more: under load a turn then
// served 20 requests, and a loop entered the kernel three times as often as it needed to, with
// its replies spread over as many sends to each client. An enter that waits for more than it
// gets sleeps, though, and one with a timeout arms a timer even for a zero timeout, which fires
// at once and interrupts the thread: that took a tenth of the loops' time with a 1 MiB page,
// and several per cent with any page. So a turn that finds completions still due keeps the
// last batch it handled in the ring (the kernel counts the completions the ring holds, seen or
// not) and waits for as many as it holds: the enter then posts up to that many of those due,
// and returns at once, without a timer, however many it found. A turn that handled many thus
// asks for up to a batch, and one that handled few for few.
// With nothing due and no connection waiting to resume, the turn sleeps for one completion,
// and waits for the listener too, whatever its share: it has nothing else to do.
int UringLoop::enter() {
  if (!due() && !roster_.has_queued()) {
    accept_.arm(/*idle=*/true);
    give_back_held_completions(); // or the wait would end at once
    return io_uring_submit_and_wait(&ring_, 1);
  }
  if (held_completions_ == 0) {
    return io_uring_submit_and_get_events(&ring_);
  }
  return io_uring_submit_and_wait(&ring_, held_completions_);
}

// An enter posts at most 20 of the completions that are due, or as many as it waits for. A
// turn that found nothing due at its end waits for one (see enter()), and the next turn then
// took about 20 however many were due: with 512 connections on four loops, 16 requests a turn,
// against 61 for a loop that posts all that is due. Each reply a turn sends may wake a client
// thread that sleeps, which costs the sending core more than the send itself, and replies sent
// together wake fewer. So while completions are still due, the turn enters again and waits for
// as many as the ring holds (those held from the last turn and the new ones): the enter posts
// up to that many more and returns at once, without sleeping. Never past a batch, which would
// make the turn a busy one (see handle_completions()).
void UringLoop::collect_due() {
  for (unsigned enters = 0; enters < kCollectingEnters && due(); ++enters) {
    const unsigned ready = io_uring_cq_ready(&ring_);
    if (ready == 0 || ready >= kCompletionBatch) {
      return;
    }
    io_uring_submit_and_wait(&ring_, ready);
  }
}

void UringLoop::dispatch(const io_uring_cqe& cqe) {
  if (dispatch_to_connection(port_, cqe,
                             [this](UringConnection& connection, UringConnection::Outcome outcome) {
                               handle(connection, outcome);
                             })) {
    return;
  }
  const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
  switch (uring_op_of(data)) {
  case UringOp::accept:
    accept_.on_listener_ready(cqe.res, connections_.size());
    return;
  case UringOp::wake_up:
    accept_.on_wake_up(data, cqe.res);
    return;
  case UringOp::receive:
  case UringOp::send:
  case UringOp::poll:
    return; // the connection's, handed over above
  case UringOp::timeout:
    if (data == kHousekeepingTag) {
      housekeeping_ = Housekeeping::due;
    } else {
      accept_.on_timer_end();
    }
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

void UringLoop::handle(UringConnection& connection, UringConnection::Outcome outcome) {
  if (roster_.apply(connection, outcome)) {
    accept_.closed();
  }
}

void UringLoop::adopt(void* loop, int fd) {
  auto& self = *static_cast<UringLoop*>(loop);
  UringConnection* connection = self.connections_.create(self.port_, self.resources_, fd);
  if (connection == nullptr) {
    ::close(fd); // no memory for it: closed without a reply
    return;
  }
  self.accept_.opened();
  self.handle(*connection, connection->start());
}

void UringLoop::reclaim_retired() {
  roster_.reclaim([](const UringConnection& connection) { return connection.reclaimable(); },
                  [this](UringConnection* connection) { connections_.destroy(connection); });
}

bool UringLoop::holds_spares() const {
  return resources_.holds_spares() || connections_.holds_empty_chunks() ||
         port_.holds_spares(connections_.size() == 0);
}

void UringLoop::keep_house() {
  if (housekeeping_ == Housekeeping::due) {
    housekeeping_ = Housekeeping::off;
    give_back_unused(resources_, connections_.release_empty_chunks() +
                                     port_.release_unused(connections_.size() == 0));
  }
  if (housekeeping_ == Housekeeping::off && holds_spares()) {
    io_uring_sqe* sqe = port_.next_sqe();
    housekeeping_delay_.tv_sec = 0;
    housekeeping_delay_.tv_nsec = std::chrono::nanoseconds(kHousekeepingInterval).count();
    io_uring_prep_timeout(sqe, &housekeeping_delay_, 0, 0);
    io_uring_sqe_set_data64(sqe, kHousekeepingTag);
    housekeeping_ = Housekeeping::armed;
  }
}

} // namespace zelbor::server
