// Whole-file reads through one loop's ring, into descriptors private to the ring: an openat
// into a slot of the ring's own file table, followed by a read of that slot, linked to it or
// not. A read that fills its buffer grows it and goes on reading the same open file; the read
// that reaches the end (or fails) is followed by the close of the slot, in the batch of the same
// turn as the reply. The process's descriptor table is never touched, so these reads do not
// contend with the accepts and closes of the sockets. Owned by one UringLoop and used only on its
// thread.
//
// Each loop has several of these reads in flight at once, and every connection of the loop can
// have a reply in flight, each holding a page buffer: the floor of the process's page budget
// and the number of buffers a loop's page pool keeps (http/loop_resources.h) leave room for
// that. With a floor of 8 MiB, four loops serving a 1 MiB page mapped and unmapped a buffer for
// most requests, at half the rate of their epoll fallback.
#pragma once

#include "base/buffer.h"
#include "base/result.h"
#include "http/request_handler.h"
#include "server/uring_user_data.h"

#include <cstddef>
#include <cstdint>
#include <liburing.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace zelbor::server {

using http::FileContents;

class UringConnection;

class UringFileReads {
public:
  // Reads in flight at once per loop: the size of the ring's file table. A connection that
  // finds every slot taken tries again at the end of the turn, so the table is large enough for
  // a burst of thousands of connections that all ask at once: with 256 slots, 4,096 new
  // connections on four loops kept most of theirs trying turn after turn, and the last waited
  // more than a second. Each slot that has been in use costs its loop about a hundred bytes
  // until the loop's housekeeping finds no read in flight and gives them back. The kernel
  // refuses a table larger than the process's descriptor limit (RLIMIT_NOFILE), though the
  // table's descriptors do not count against it: under a lower limit the table is as large as
  // the limit, which is more than the connections the loop can accept.
  static constexpr std::uint16_t kMostSlots = 4096;
  // Bytes of grown buffers (larger than a fresh page buffer) that reads in flight may hold at
  // once, past the first read: a read that would start or grow its buffer beyond it waits for
  // others to end. With system calls
  // a loop reads one page at a time, and a reply that waits for a slow client holds a share of
  // the loop's one copy rather than a buffer of its own; through the ring every connection's
  // read can be in flight at once, each in its own buffer, so a large page read for many
  // clients together would hold a copy per client, and the pool would keep them all. A page of
  // this size or more is read one request at a time, as with system calls, and is sent while
  // it is still in the core's cache: with 4 MiB, a 1 MiB page was read four at a time, each
  // copied to its socket after the other three had been read, and the loops served 3-4% fewer
  // requests than with system calls (and 3% fewer than with 1 MiB for a 256 KiB page). A page
  // of a few KiB is still read for hundreds of connections in one batch.
  static constexpr std::size_t kMaxBytesInFlight = 1024 * 1024;

  // A read that has ended for an owner that is still there, and what it read.
  struct EndedRead {
    UringConnection* owner = nullptr;
    FileContents contents = Buffer{};
  };

  // Registers the ring's file table; an error means this ring cannot read into descriptors of
  // its own.
  Status set_up(io_uring& ring);

  // Whether the reads started from now on follow their opens unlinked, so that they complete
  // inside the submission that carries them (for a loop that handles its turn depth first),
  // or are linked to them and run as the ring's deferred work at its next enter.
  void set_unlinked(bool unlinked) { unlinked_ = unlinked; }

  // While the loop resumes the connections it set aside, in the order they were set aside:
  // once a read has been turned away, only they may start reads, so that a request that
  // arrives later does not take the room that frees up before them. When a request's receive
  // could take it first, some waited two rounds of the loop's reads: with a 1 MiB page (read
  // for one request at a time) the p99 was 7.4 ms, against 4.5 ms in this order and 4.3-5.6
  // with system calls; with a 256 KiB page 1.65 ms against 1.28.
  void begin_resuming() {
    resuming_ = true;
    turned_away_ = false;
  }
  void end_resuming() { resuming_ = false; }

  // Starts reading `name` whole into `buffer` for `owner`, and names its slot; false when every
  // slot is taken or the reads in flight hold their share of memory.
  bool start(UringConnection& owner, const char* name, Buffer buffer, std::uint16_t& slot);
  // The owner has closed: the read runs to its end, its bytes are dropped and its slot is freed.
  void abandon(std::uint16_t slot);

  // Handles a completion of a file read (server/uring_user_data.h). The reads it ends for
  // owners that are still there (its own, and any that waited for room and could not grow)
  // wait for take_ended(): the loop hands each its contents as it does every other
  // completion, so an owner that starts its next read does so outside this call.
  void complete(std::uint64_t user_data, int result);
  // The next of the reads that ended, oldest first; false once none is left.
  bool take_ended(EndedRead& read);

  // The size of the file table set_up registered.
  std::size_t slots() const { return slots_; }
  // Slots whose read or close has not completed.
  std::size_t slots_in_use() const { return reads_.size() - free_.size(); }

  // Housekeeping: once no read has started since the last call and none is in flight, the
  // memory of the slots that have been used goes back to the system. Returns the bytes given
  // back.
  std::size_t release_unused();
  bool holds_spares() const { return !reads_.empty() && slots_in_use() == 0; }

private:
  enum class Step : std::uint8_t { open, read, close, measure };

  // reset() clears each member in turn: a member added here is cleared there too.
  struct Read {
    Buffer buffer;
    std::unique_ptr<struct statx> size; // made when a read of this slot first fills its buffer
    UringConnection* owner = nullptr;
    const char* name = nullptr;
    std::size_t asked = 0;    // what the read in flight asked for
    std::size_t counted = 0;  // the buffer's capacity, as counted in bytes_in_flight_
    std::size_t wanted = 0;   // the capacity a read that filled its buffer waits to grow to
    int open_error = 0;       // the errno of an open that failed
    int early_result = 0;     // what the first read gave, when it ended before its open
    bool first_read = false;  // the read in flight is the one submitted with the open
    bool open_done = false;   // the open has reported its end
    bool ended_early = false; // the first read ended before its open reported
  };

  void prepare_read(std::uint16_t slot);
  void end(std::uint16_t slot, FileContents contents, bool opened);
  void on_open(std::uint16_t slot, int result);
  void on_first_read(std::uint16_t slot, int result);
  void on_read(std::uint16_t slot, int result);
  void on_measure(std::uint16_t slot, int result);
  bool has_room(const Read& read) const;
  void resume_waiting();
  bool grow(Read& read);
  void reset(std::uint16_t slot);
  void count_buffer(Read& read);

  io_uring* ring_ = nullptr;
  std::size_t slots_ = 0;
  std::vector<Read> reads_;
  std::vector<std::uint16_t> free_;
  bool unlinked_ = false;
  bool started_lately_ = false; // a read has started since the last release_unused()
  bool turned_away_ = false;    // a read was refused since the loop last resumed
  bool resuming_ = false;
  std::size_t bytes_in_flight_ = 0;
  std::size_t active_ = 0; // reads with an operation in flight, not waiting to grow
  // Reads that filled their buffer and wait for room to grow it, first come first served.
  std::vector<std::uint16_t> waiting_;
  std::size_t waiting_head_ = 0;
  std::vector<EndedRead> ended_; // ended for owners still there, not taken yet
  std::size_t ended_head_ = 0;
};

} // namespace zelbor::server
