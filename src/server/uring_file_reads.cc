// Completions carry the slot and the step in user_data (server/uring_user_data.h). The close
// reports its completion only when it fails.
//
// A read follows its open in the submission queue, linked to it or not. Linked, the open
// reports only a failure, and the kernel posts it before it starts the read, which runs as work
// the ring defers to its next enter, behind every receive already due: a loop that handles its
// turn breadth first takes it in that turn anyway. For a loop that takes its requests to their
// replies a few dozen at a time, that was far too late: with 4,096 connections on four loops, a
// request's read completed more than a thousand completions after it arrived, and the loops
// served a quarter fewer requests a second. Unlinked, the read is issued right after its open
// (the kernel issues a submission's entries in order), finds the slot filled by an open that
// completed at once, and both complete inside the submission; the open then reports its end
// whatever it is. With 64 connections on one loop, unlinked reads served 7% fewer requests a
// second. An open that has to wait (for the disk, say) ends later, in a worker, after an
// unlinked read found the slot empty (EBADF): a first read that ends before its open has
// reported is kept, and its outcome decided once the open has: the open's error if it failed,
// a read made again if the read found the slot empty, or what the read gave. The close of a
// slot's descriptor is issued in the order of the submission queue, and inline, so the slot is
// free again as soon as its close is prepared: an open into that slot comes later in the queue
// and finds it empty. A read that fills its buffer is followed by a statx of the file's name,
// to grow the buffer to the file's size at once as the system-call read does with fstat: a
// descriptor private to the ring cannot be measured, and the name may by then be another
// file's, so the size is only a guide; the read goes on from the file that was opened,
// whatever it says.
#include "server/uring_file_reads.h"

#include "base/system_error.h"
#include "server/page_file.h"
#include "server/uring_sqe.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <utility>

namespace zelbor::server {
namespace {

// What a buffer of `capacity` bytes counts against the bytes in flight: nothing for one that
// has not grown past what the pool starts buffers with, so that a small page is read for every
// connection at once.
std::size_t weight(std::size_t capacity) {
  return capacity <= kMinimumPageBuffer ? 0 : capacity;
}

std::uint64_t tag(std::uint16_t slot, std::uint8_t step) {
  return file_read_tag(slot, step);
}

// As many slots as the descriptor limit lets a file table have, up to `most`.
std::size_t table_slots(std::size_t most) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= most) {
    return most;
  }
  return limit.rlim_cur > 0 ? static_cast<std::size_t>(limit.rlim_cur) : 1;
}

} // namespace

Status UringFileReads::set_up(io_uring& ring) {
  ring_ = &ring;
  slots_ = table_slots(kMostSlots);
  if (const int result = io_uring_register_files_sparse(&ring, static_cast<unsigned>(slots_));
      result < 0) {
    return system_error("io_uring_register_files_sparse", -result);
  }
  // Room for every slot, touched only as far as reads have been in flight at once, so that a
  // loop that has served only small bursts keeps its memory small. The vector never grows past
  // what it reserved, so its entries never move.
  reads_.reserve(slots_);
  free_.reserve(slots_);
  waiting_.reserve(slots_);
  ended_.reserve(slots_);
  return {};
}

// A read that starts and ends inside one submission is never in flight between two turns,
// where the housekeeping runs: giving the slots back whenever none was in flight then freed
// them every half second under steady load, made them again at once, and had the heap trimmed
// each time. With 4,096 connections on four loops that was about 3,700 madvise calls a second
// (every free page run of every loop's heap, faulted in again later), the only system call
// besides io_uring_enter; the requests served a second did not measurably change without them.
std::size_t UringFileReads::release_unused() {
  if (std::exchange(started_lately_, false) || !holds_spares()) {
    return 0;
  }
  const std::size_t released = reads_.size() * sizeof(Read);
  // Swapped for vectors reserved afresh, whose memory is touched only as reads come again.
  std::vector<Read> reads;
  reads.reserve(slots_);
  reads_.swap(reads);
  free_.clear();
  return released;
}

bool UringFileReads::start(UringConnection& owner, const char* name, Buffer buffer,
                           std::uint16_t& slot) {
  if (turned_away_ && !resuming_) {
    return false; // behind those turned away before, which try again in the order they came
  }
  if ((free_.empty() && reads_.size() == slots_) ||
      (active_ > 0 && bytes_in_flight_ >= kMaxBytesInFlight) || waiting_head_ < waiting_.size()) {
    turned_away_ = true;
    return false;
  }
  if (!buffer && !(buffer = Buffer::allocate(kMinimumPageBuffer))) {
    return false;
  }
  if (free_.empty()) {
    slot = static_cast<std::uint16_t>(reads_.size());
    reads_.emplace_back();
  } else {
    slot = free_.back();
    free_.pop_back();
  }
  started_lately_ = true;
  Read& read = reads_[slot];
  read.buffer = std::move(buffer);
  read.buffer.clear();
  count_buffer(read);
  ++active_;
  read.owner = &owner;
  read.name = name;
  read.open_error = 0;
  read.first_read = true;
  // A linked open's failure comes before its read's end, and its success says nothing.
  read.open_done = !unlinked_;
  read.ended_early = false;
  // A link does not reach across two submissions: the open and its read go in together.
  if (!unlinked_ && io_uring_sq_space_left(ring_) < 2) {
    io_uring_submit(ring_);
  }
  io_uring_sqe* open = next_sqe(*ring_);
  // O_NONBLOCK keeps a FIFO put in the page file's place from holding the read for good.
  io_uring_prep_openat_direct(open, AT_FDCWD, name, O_RDONLY | O_NONBLOCK, 0, slot);
  if (!unlinked_) {
    open->flags |= IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
  }
  io_uring_sqe_set_data64(open, tag(slot, static_cast<std::uint8_t>(Step::open)));
  prepare_read(slot);
  return true;
}

void UringFileReads::prepare_read(std::uint16_t slot) {
  Read& read = reads_[slot];
  read.asked = read.buffer.space();
  io_uring_sqe* sqe = next_sqe(*ring_);
  // From the file's position, where the last read ended: a FIFO has no offsets.
  io_uring_prep_read(sqe, slot, read.buffer.end(), static_cast<unsigned>(read.asked),
                     static_cast<std::uint64_t>(-1));
  sqe->flags |= IOSQE_FIXED_FILE;
  io_uring_sqe_set_data64(sqe, tag(slot, static_cast<std::uint8_t>(Step::read)));
}

void UringFileReads::abandon(std::uint16_t slot) {
  reads_[slot].owner = nullptr;
}

void UringFileReads::complete(std::uint64_t user_data, int result) {
  const std::uint16_t slot = file_read_slot_of(user_data);
  Read& read = reads_[slot];
  switch (static_cast<Step>(file_read_step_of(user_data))) {
  case Step::open:
    on_open(slot, result);
    break;
  case Step::read:
    if (read.first_read) {
      on_first_read(slot, result);
    } else {
      on_read(slot, result);
    }
    break;
  case Step::close:
    break; // a failed close: the slot was freed when it was prepared
  case Step::measure:
    on_measure(slot, result);
    break;
  }
  resume_waiting();
}

void UringFileReads::count_buffer(Read& read) {
  bytes_in_flight_ = bytes_in_flight_ - read.counted + weight(read.buffer.capacity());
  read.counted = weight(read.buffer.capacity());
}

// Member by member, `size` kept for the slot's next reads: assigning a fresh Read, which GCC
// builds with rep stos (slow to start at this size) and then moves in, cost more than the rest
// of the read's bookkeeping.
void UringFileReads::reset(std::uint16_t slot) {
  Read& read = reads_[slot];
  read.buffer = Buffer{};
  read.owner = nullptr;
  read.name = nullptr;
  read.asked = 0;
  read.counted = 0;
  read.wanted = 0;
  read.open_error = 0;
  read.early_result = 0;
  read.first_read = false;
  read.open_done = false;
  read.ended_early = false;
  free_.push_back(slot);
}

void UringFileReads::on_open(std::uint16_t slot, int result) {
  Read& read = reads_[slot];
  read.open_done = true;
  read.open_error = result < 0 ? -result : 0;
  if (read.ended_early) {
    read.ended_early = false;
    on_first_read(slot, read.early_result);
  }
}

void UringFileReads::on_first_read(std::uint16_t slot, int result) {
  Read& read = reads_[slot];
  if (!read.open_done) {
    read.ended_early = true; // decided once the open has reported
    read.early_result = result;
    return;
  }
  read.first_read = false;
  if (read.open_error != 0) {
    end(slot, file_error("open", read.name, read.open_error), false); // nothing in the slot
    return;
  }
  if (result == -EBADF) {
    // Issued before the open, which waited, had filled the slot: the file is there now.
    prepare_read(slot);
    return;
  }
  on_read(slot, result);
}

void UringFileReads::on_read(std::uint16_t slot, int result) {
  Read& read = reads_[slot];
  if (result == -EINTR && read.owner != nullptr) {
    prepare_read(slot);
    return;
  }
  if (result < 0) {
    end(slot, file_error("read", read.name, -result), true);
    return;
  }
  read.buffer.commit(static_cast<std::size_t>(result));
  if (static_cast<std::size_t>(result) < read.asked || read.owner == nullptr) {
    // A short read from a regular file means its end, as with the system call.
    end(slot, std::move(read.buffer), true);
    return;
  }
  // The read filled the buffer: there may be more, as much as the file's size says.
  if (!read.size) {
    read.size.reset(new (std::nothrow) struct statx);
  }
  if (!read.size) {
    on_measure(slot, -ENOMEM); // the buffer doubles instead
    return;
  }
  io_uring_sqe* sqe = next_sqe(*ring_);
  io_uring_prep_statx(sqe, AT_FDCWD, read.name, 0, STATX_TYPE | STATX_SIZE, read.size.get());
  io_uring_sqe_set_data64(sqe, tag(slot, static_cast<std::uint8_t>(Step::measure)));
}

void UringFileReads::on_measure(std::uint16_t slot, int result) {
  Read& read = reads_[slot];
  const bool measured = result == 0 && (read.size->stx_mask & STATX_TYPE) != 0 &&
                        (read.size->stx_mask & STATX_SIZE) != 0;
  const bool regular = measured && S_ISREG(read.size->stx_mode);
  read.wanted = capacity_for_rest(read.buffer, regular, regular ? read.size->stx_size : 0);
  --active_;
  waiting_.push_back(slot); // grows when the reads in flight leave it room, in turn
}

bool UringFileReads::has_room(const Read& read) const {
  return active_ == 0 || bytes_in_flight_ - read.counted + weight(read.wanted) <= kMaxBytesInFlight;
}

void UringFileReads::resume_waiting() {
  while (waiting_head_ < waiting_.size()) {
    const std::uint16_t slot = waiting_[waiting_head_];
    Read& read = reads_[slot];
    if (read.owner != nullptr && !has_room(read)) {
      return;
    }
    ++waiting_head_;
    ++active_;
    if (read.owner == nullptr) {
      end(slot, std::move(read.buffer), true); // its connection has closed
    } else if (!grow(read)) {
      end(slot, file_error("read", read.name, ENOMEM), true);
    } else {
      count_buffer(read);
      prepare_read(slot);
    }
  }
  waiting_.clear();
  waiting_head_ = 0;
}

// Grown where it is, as the system-call read grows its buffer: the loop's buffers then grow in
// number to what its reads and replies hold at once, and a read finds a buffer of the page's
// size in the pool from then on. Moving the bytes into a larger buffer of the pool instead, and
// keeping the small one there, kept as many small buffers going round as the loop had ever
// made: the next reads took them, filled them and waited for a measure (run by a kernel
// worker) and a copy, and with a 256 KiB page one request in nine took that way.
bool UringFileReads::grow(Read& read) {
  return read.buffer.capacity() >= read.wanted || read.buffer.reserve(read.wanted);
}

void UringFileReads::end(std::uint16_t slot, FileContents contents, bool opened) {
  Read& read = reads_[slot];
  UringConnection* owner = read.owner;
  bytes_in_flight_ -= read.counted;
  --active_;
  if (opened) {
    io_uring_sqe* sqe = next_sqe(*ring_);
    io_uring_prep_close_direct(sqe, slot);
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(sqe, tag(slot, static_cast<std::uint8_t>(Step::close)));
  }
  reset(slot);
  if (owner != nullptr) { // otherwise its connection closed while it was read: bytes dropped
    ended_.push_back(EndedRead{owner, std::move(contents)});
  }
}

bool UringFileReads::take_ended(EndedRead& read) {
  if (ended_head_ == ended_.size()) {
    ended_.clear();
    ended_head_ = 0;
    return false;
  }
  read = std::move(ended_[ended_head_++]);
  return true;
}

} // namespace zelbor::server
