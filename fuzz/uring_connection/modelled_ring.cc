// The ring's kernel side, modelled: submissions taken from ordinary memory, carried out on the
// socket pair and the page file, their completions posted in the order the choices pick.
#include "fuzz/uring_connection/modelled_ring.h"

#include "fuzz/fuzz_target.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zelbor::fuzz::connection {

namespace {

// Entries of the submission queue: far more than one turn of one connection prepares, so that
// the port never finds it full (a full queue would be handed to the kernel by a system call).
constexpr unsigned kEntries = 4096;
// Bounds the array step_send builds on its stack; a message with more vectors goes out as its
// first 64, which looks like a short send.
constexpr std::size_t kMaxVectors = 64;

// The one model alive, set by the constructor and cleared by the destructor, so two must not
// overlap. It lets a C function that is given only an io_uring pointer find its model through
// owning().
ModelledRing* current = nullptr;

// Whether the operation keeps this descriptor in use. With IOSQE_FIXED_FILE the entry's fd is an
// index into the file table, and for an open or a statx it names a directory, so an equal number
// there means nothing.
bool uses_descriptor(const io_uring_sqe& sqe, int fd) {
  return (sqe.flags & IOSQE_FIXED_FILE) == 0 && sqe.opcode != IORING_OP_OPENAT &&
         sqe.opcode != IORING_OP_STATX && sqe.fd == fd;
}

} // namespace

// A zero seed becomes 1: xorshift maps zero to zero, so choose() would return 0 for ever and every
// allowed chance would come true.
ModelledRing::ModelledRing(const RingFaults& faults)
    : faults_(faults), state_(faults.seed == 0 ? 1 : faults.seed), sqes_(kEntries) {
  // The queue's pointers lead to members of this object, so it must stay at one address while the
  // ring is in use.
  ring_.sq.khead = &head_;
  ring_.sq.ktail = &tail_;
  ring_.sq.kflags = &flags_;
  ring_.sq.kdropped = &dropped_;
  ring_.sq.sqes = sqes_.data();
  // Masking works as a modulo only because kEntries is a power of two.
  ring_.sq.ring_mask = kEntries - 1;
  ring_.sq.ring_entries = kEntries;
  ring_.ring_fd = -1;
  ring_.enter_ring_fd = -1;
  current = this;
}

// Closes what the ring still owns: files left in the table, and descriptors whose close was
// waiting for operations. Those in closed_ are closed already.
ModelledRing::~ModelledRing() {
  for (const int fd : files_) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  for (const int fd : closing_) {
    ::close(fd);
  }
  current = nullptr;
}

ModelledRing* ModelledRing::owning(const io_uring* ring) {
  return current != nullptr && &current->ring_ == ring ? current : nullptr;
}

// The buffer ring stays in the caller's memory and is read at each receive, so it must outlive the
// operations. The entry count has to be a power of two, as step_receive masks with it.
void ModelledRing::register_buffers(const io_uring_buf_reg& registration) {
  buffers_ =
      reinterpret_cast<io_uring_buf_ring*>(static_cast<std::uintptr_t>(registration.ring_addr));
  buffer_entries_ = registration.ring_entries;
  buffer_head_ = 0;
}

void ModelledRing::register_files(unsigned count) {
  files_.assign(count, -1);
}

// A nonzero state never becomes zero. From state 1 the three shifts give 8193, 8193 and 270369, so
// choose(4) returns 1.
std::uint32_t ModelledRing::choose(std::uint32_t bound) {
  // xorshift32: the choices follow from the input's seed alone.
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  // Bounds 0 and 1 both give 0, which avoids a division by zero, but the state has still advanced
  // by one choice.
  return bound <= 1 ? 0 : state_ % bound;
}

// A fault that is not allowed draws no choice, so switching one on or off also changes the choices
// that follow.
bool ModelledRing::chance(bool allowed, std::uint32_t one_in) {
  return allowed && choose(one_in) == 0;
}

void ModelledRing::post(std::uint64_t user_data, int result, std::uint32_t flags) {
  io_uring_cqe cqe{};
  cqe.user_data = user_data;
  cqe.res = result;
  cqe.flags = flags;
  completions_.push_back(cqe);
}

bool ModelledRing::in_flight(std::uint64_t serial) const {
  return std::any_of(in_flight_.begin(), in_flight_.end(),
                     [serial](const Operation& operation) { return operation.serial == serial; });
}

// Catches taken_ up with the tail that liburing advances as entries are prepared. Both count
// without being masked, so entry 4096 is found in slot 0.
void ModelledRing::submit() {
  // The serial the next entry must wait for, or 0. If an open with serial 5 carries a link flag,
  // the read after it gets waits_for 5.
  std::uint64_t linked_to = 0;
  for (; taken_ != ring_.sq.sqe_tail; ++taken_) {
    const io_uring_sqe& sqe = sqes_[taken_ & (kEntries - 1)];
    switch (sqe.opcode) {
    case IORING_OP_ASYNC_CANCEL:
      cancel(sqe);
      break;
    case IORING_OP_CLOSE:
      // A file_index is the table slot plus one; 0 means that the entry closes an ordinary
      // descriptor.
      if (sqe.file_index != 0) {
        close_file(sqe);
      } else {
        close_descriptor(sqe);
      }
      break;
    case IORING_OP_RECV:
    case IORING_OP_SEND:
    case IORING_OP_SENDMSG:
    case IORING_OP_POLL_ADD:
    case IORING_OP_OPENAT:
    case IORING_OP_READ:
    case IORING_OP_STATX: {
      Operation operation;
      std::memcpy(operation.entry, &sqe, sizeof sqe);
      operation.serial = next_serial_++;
      operation.waits_for = linked_to;
      in_flight_.push_back(operation);
      linked_to = (sqe.flags & (IOSQE_IO_LINK | IOSQE_IO_HARDLINK)) != 0 ? operation.serial : 0;
      // Skips the reset after the switch, which would break the link just recorded.
      continue;
    }
    default:
      fail("an operation the connection does not use", __FILE__, __LINE__);
    }
    linked_to = 0;
  }
  // With both heads at the tail, liburing sees an empty queue and may reuse every slot.
  head_ = taken_;
  ring_.sq.sqe_head = taken_;
}

// The target is the first operation in flight whose user_data equals this entry's addr.
void ModelledRing::cancel(const io_uring_sqe& sqe) {
  const auto find = [this, &sqe] {
    return std::find_if(in_flight_.begin(), in_flight_.end(), [&sqe](const Operation& operation) {
      return operation.sqe().user_data == sqe.addr;
    });
  };
  auto target = find();
  if (target != in_flight_.end() && chance(faults_.cancel_races, 2)) {
    // The operation was completing as the cancellation came.
    step(static_cast<std::size_t>(target - in_flight_.begin()));
    // The search is repeated because the step may have erased the operation, which invalidates the
    // iterator. A multishot operation can complete and still be there to cancel.
    target = find();
  }
  if (target == in_flight_.end()) {
    post(sqe.user_data, -ENOENT);
    return;
  }
  // Posted before the erase, as the user_data lives in the operation. The cancelled operation's
  // completion thus comes ahead of the cancellation's own.
  post(target->sqe().user_data, -ECANCELED);
  in_flight_.erase(target);
  // The cancelled operation may have been the last one holding a descriptor that waits to close.
  close_released_descriptors();
  post(sqe.user_data, 0);
}

void ModelledRing::close_file(const io_uring_sqe& sqe) {
  int& file = files_.at(sqe.file_index - 1);
  int result = -EBADF;
  if (file >= 0) {
    ::close(file);
    file = -1;
    result = 0;
  }
  // The skip flag silences successes only; closing an empty slot still posts its -EBADF.
  if (result < 0 || (sqe.flags & IOSQE_CQE_SKIP_SUCCESS) == 0) {
    post(sqe.user_data, result);
  }
}

// The operations still in flight on the descriptor hold the socket: it closes once they end.
void ModelledRing::close_descriptor(const io_uring_sqe& sqe) {
  closing_.push_back(sqe.fd);
  close_released_descriptors();
  // The close reports success at once, even when the descriptor itself stays open for operations
  // in flight.
  post(sqe.user_data, 0);
}

void ModelledRing::close_released_descriptors() {
  // The index moves only past descriptors still held, since an erase brings the next one to the
  // same place.
  for (std::size_t i = 0; i < closing_.size();) {
    const int fd = closing_[i];
    if (std::any_of(in_flight_.begin(), in_flight_.end(), [fd](const Operation& operation) {
          return uses_descriptor(operation.sqe(), fd);
        })) {
      ++i;
      continue;
    }
    ::close(fd);
    closed_.push_back(fd);
    closing_.erase(closing_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool ModelledRing::step(std::size_t index) {
  Operation& operation = in_flight_[index];
  // A linked operation waits only until its predecessor has left the list, whatever the result: a
  // read after a failed open still runs and finds its slot empty.
  if (operation.waits_for != 0 && in_flight(operation.waits_for)) {
    return false;
  }
  // Opens, reads and statx calls end in one step; only a multishot receive or poll sets this to
  // false to stay armed.
  bool done = true;
  bool progressed = false;
  switch (operation.sqe().opcode) {
  case IORING_OP_RECV:
    progressed = step_receive(operation, done);
    break;
  case IORING_OP_SEND:
  case IORING_OP_SENDMSG:
    progressed = step_send(operation, done);
    break;
  case IORING_OP_POLL_ADD:
    progressed = step_poll(operation, done);
    break;
  case IORING_OP_OPENAT:
    progressed = step_open(operation);
    break;
  case IORING_OP_READ:
    progressed = step_read(operation);
    break;
  case IORING_OP_STATX:
    progressed = step_statx(operation);
    break;
  default:
    break;
  }
  if (progressed && done) {
    // The erase ends the life of the operation reference, so nothing may use it from here on.
    in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(index));
    close_released_descriptors();
  }
  return progressed;
}

bool ModelledRing::step_receive(Operation& operation, bool& done) {
  const io_uring_sqe& sqe = operation.sqe();
  // At most one reset per ring; once it is used, no further choice is drawn for it.
  if (chance(faults_.receive_reset && !receive_reset_used_, 4)) {
    receive_reset_used_ = true;
    post(sqe.user_data, -ECONNRESET);
    return true;
  }
  char probe = 0;
  // Peeks first, so that a receive with nothing waiting takes neither a buffer nor a choice. Other
  // errors are left for the real receive below to report.
  const ssize_t waiting = ::recv(sqe.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (waiting < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false; // nothing has arrived: the receive stays armed
  }
  // The 16-bit cast keeps the count right when the tail wraps: tail 2 and head 65534 give 4
  // buffers.
  const auto available =
      static_cast<std::uint16_t>(io_uring_smp_load_acquire(&buffers_->tail) - buffer_head_);
  if (available == 0 || chance(faults_.receive_ends, 6)) {
    post(sqe.user_data, -ENOBUFS); // no provided buffer left: the multishot receive ends
    return true;
  }
  io_uring_buf& buffer = buffers_->bufs[buffer_head_ & (buffer_entries_ - 1)];
  std::size_t length = buffer.len;
  if (chance(true, 4)) {
    length = 1 + choose(static_cast<std::uint32_t>(length)); // the bytes arrived in pieces
  }
  const ssize_t got =
      ::recv(sqe.fd, reinterpret_cast<void*>(static_cast<std::uintptr_t>(buffer.addr)), length,
             MSG_DONTWAIT);
  if (got < 0) {
    post(sqe.user_data, -errno);
    return true;
  }
  // The buffer's id sits in the upper half of the flags: id 3 gives 0x30001.
  const std::uint32_t buffer_flags =
      IORING_CQE_F_BUFFER | (static_cast<std::uint32_t>(buffer.bid) << IORING_CQE_BUFFER_SHIFT);
  if (got == 0) {
    // The peer's FIN ends the receive; the buffer it had selected may go with the completion.
    std::uint32_t flags = 0;
    if (chance(true, 2)) {
      ++buffer_head_;
      flags = buffer_flags;
    }
    post(sqe.user_data, 0, flags);
    return true;
  }
  // The buffer counts as taken only now; after a failed receive it remains the next one to use.
  ++buffer_head_;
  done = chance(faults_.receive_ends, 6); // ended with its bytes, as on an overflow
  post(sqe.user_data, static_cast<int>(got), buffer_flags | (done ? 0 : IORING_CQE_F_MORE));
  return true;
}

bool ModelledRing::step_send(Operation& operation, bool& done) {
  const io_uring_sqe& sqe = operation.sqe();
  if (chance(faults_.send_reset && !send_reset_used_, 3)) {
    send_reset_used_ = true;
    post(sqe.user_data, -ECONNRESET);
    return true;
  }
  iovec vectors[kMaxVectors];
  std::size_t count = 1;
  if (sqe.opcode == IORING_OP_SEND) {
    vectors[0] = {reinterpret_cast<void*>(static_cast<std::uintptr_t>(sqe.addr)), sqe.len};
  } else {
    const auto& message = *reinterpret_cast<const msghdr*>(static_cast<std::uintptr_t>(sqe.addr));
    count = std::min<std::size_t>(message.msg_iovlen, kMaxVectors);
    // The caller's message is read at each attempt, not at submission, so it must stay valid until
    // the completion. The vectors are copied because a short send trims them.
    std::copy(message.msg_iov, message.msg_iov + count, vectors);
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    total += vectors[i].iov_len;
  }
  // A single byte cannot go out short, as keep must be at least 1 and below the total.
  if (total > 1 && chance(faults_.short_sends, 2)) {
    std::size_t keep = 1 + choose(static_cast<std::uint32_t>(total - 1)); // fewer than all
    std::size_t i = 0;
    // Finds the vector where the cut falls. With vectors of 10 and 20 bytes and keep 15, the first
    // is passed, keep drops to 5, and the second is trimmed to 5.
    for (; i < count && keep > vectors[i].iov_len; ++i) {
      keep -= vectors[i].iov_len;
    }
    vectors[i].iov_len = keep;
    count = i + 1;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(sqe.fd, &message, static_cast<int>(sqe.msg_flags) | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false; // waits for room
  }
  post(sqe.user_data, sent < 0 ? -errno : static_cast<int>(sent));
  done = true;
  return true;
}

bool ModelledRing::step_poll(Operation& operation, bool& done) {
  if (!operation.poll_due) {
    return false;
  }
  // Cleared before looking, so a multishot poll completes at most once per wake-up instead of
  // again at each step while the socket stays ready.
  operation.poll_due = false;
  const io_uring_sqe& sqe = operation.sqe();
  const auto events = static_cast<short>(sqe.poll32_events & 0xffffU);
  pollfd poll_fd{sqe.fd, events, 0};
  if (::poll(&poll_fd, 1, 0) != 1) {
    return false; // waits for the socket's next wake-up
  }
  const bool multishot = (sqe.len & IORING_POLL_ADD_MULTI) != 0;
  done = !multishot || chance(faults_.poll_ends, 3);
  post(sqe.user_data, poll_fd.revents, done ? 0 : IORING_CQE_F_MORE);
  return true;
}

bool ModelledRing::step_open(Operation& operation) {
  const io_uring_sqe& sqe = operation.sqe();
  const char* name = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(sqe.addr));
  const int fd = ::openat(sqe.fd, name, static_cast<int>(sqe.open_flags) | O_CLOEXEC,
                          static_cast<mode_t>(sqe.len));
  // An open into the table completes with 0, not with a descriptor number.
  int result = 0;
  if (fd < 0) {
    result = -errno;
  } else {
    int& file = files_.at(sqe.file_index - 1);
    // The slot was given back when its close was prepared, and the close ran inline.
    ZELBOR_FUZZ_CHECK(file < 0);
    file = fd;
  }
  if (result < 0 || (sqe.flags & IOSQE_CQE_SKIP_SUCCESS) == 0) {
    post(sqe.user_data, result);
  }
  return true;
}

bool ModelledRing::step_read(Operation& operation) {
  const io_uring_sqe& sqe = operation.sqe();
  // Here fd is the table slot itself, without the plus one that file_index carries.
  const int file = files_.at(static_cast<std::size_t>(sqe.fd));
  if (file < 0) {
    post(sqe.user_data, -EBADF); // issued before its open had filled the slot
    return true;
  }
  if (chance(faults_.read_interrupted, 4)) {
    // Nothing has been read yet, so a repeated read finds the same bytes.
    post(sqe.user_data, -EINTR);
    return true;
  }
  const ssize_t got =
      ::read(file, reinterpret_cast<void*>(static_cast<std::uintptr_t>(sqe.addr)), sqe.len);
  post(sqe.user_data, got < 0 ? -errno : static_cast<int>(got));
  return true;
}

bool ModelledRing::step_statx(Operation& operation) {
  const io_uring_sqe& sqe = operation.sqe();
  // The entry's off carries the address of the result buffer, and len the mask of wanted fields.
  const int result =
      ::statx(sqe.fd, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(sqe.addr)),
              static_cast<int>(sqe.statx_flags), sqe.len,
              reinterpret_cast<struct statx*>(static_cast<std::uintptr_t>(sqe.off)));
  post(sqe.user_data, result < 0 ? -errno : 0);
  return true;
}

bool ModelledRing::progress() {
  // Serials are kept rather than indexes, because each finished operation shifts those behind it.
  std::vector<std::uint64_t> order;
  order.reserve(in_flight_.size());
  for (const Operation& operation : in_flight_) {
    order.push_back(operation.serial);
  }
  // A Fisher-Yates shuffle: with three operations, the last place is swapped with one of places 0
  // to 2, then the middle with 0 or 1.
  for (std::size_t i = order.size(); i > 1; --i) {
    std::swap(order[i - 1], order[choose(static_cast<std::uint32_t>(i))]);
  }
  const auto index_of = [this](std::uint64_t serial) {
    return static_cast<std::size_t>(
        std::find_if(in_flight_.begin(), in_flight_.end(),
                     [serial](const Operation& operation) { return operation.serial == serial; }) -
        in_flight_.begin());
  };
  bool any = false;
  for (const std::uint64_t serial : order) {
    if (chance(true, 3)) {
      continue; // this one is slower: a later turn
    }
    for (std::uint32_t steps = 1 + choose(3); steps > 0; --steps) {
      const std::size_t index = index_of(serial);
      // An index equal to the size means that the operation finished in an earlier step.
      if (index == in_flight_.size() || !step(index)) {
        break;
      }
      any = true;
    }
  }
  // Whatever can progress eventually does: at least one operation a turn.
  for (std::size_t i = 0; !any && i < order.size(); ++i) {
    const std::size_t index = index_of(order[i]);
    any = index != in_flight_.size() && step(index);
  }
  return any;
}

// Half the time everything waiting, otherwise 1 up to that number. With nothing waiting it may
// still return 1, which take_completions cuts to 0.
std::size_t ModelledRing::batch_size() {
  return chance(true, 2) ? completions_.size()
                         : 1 + choose(static_cast<std::uint32_t>(completions_.size()));
}

std::vector<io_uring_cqe> ModelledRing::take_completions(std::size_t count) {
  count = std::min(count, completions_.size());
  std::vector<io_uring_cqe> batch(completions_.begin(),
                                  completions_.begin() + static_cast<std::ptrdiff_t>(count));
  completions_.erase(completions_.begin(),
                     completions_.begin() + static_cast<std::ptrdiff_t>(count));
  return batch;
}

void ModelledRing::socket_woke() {
  // Marks every operation, though only step_poll reads the flag.
  for (Operation& operation : in_flight_) {
    operation.poll_due = true;
  }
}

std::size_t ModelledRing::buffers_out() const {
  if (buffers_ == nullptr) {
    return 0;
  }
  const auto available =
      static_cast<std::uint16_t>(io_uring_smp_load_acquire(&buffers_->tail) - buffer_head_);
  // Buffers the ring has taken and not had back: 8 entries with 6 available leave 2 out.
  return buffer_entries_ - available;
}

std::size_t ModelledRing::files_in_table() const {
  return static_cast<std::size_t>(
      std::count_if(files_.begin(), files_.end(), [](int fd) { return fd >= 0; }));
}

// True only after the real close, not while the descriptor still waits in closing_.
bool ModelledRing::closed(int fd) const {
  return std::find(closed_.begin(), closed_.end(), fd) != closed_.end();
}

} // namespace zelbor::fuzz::connection
