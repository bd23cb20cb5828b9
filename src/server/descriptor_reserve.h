// The page opened at the process's descriptor limit under the epoll transport. Each epoll loop
// reads the page with system calls, one request at a time on its own thread, so one descriptor
// held in reserve per loop lets every page open succeed however many sockets the loops have
// accepted: the accepts take descriptors until the table is full, and a page open that then
// fails for want of one gives up the loop's reserve and takes its place. Under io_uring the page
// is opened into a descriptor of the ring's own table, which the process's limit does not
// count, and no reserve is needed.
//
// The reserve's number must go to the page's open, not to an accept of another loop, nor to the
// page open of another loop (which would take it only because the table is full, and leave this
// loop's open to fail). So every loop holds a lock of its own around each burst of accepts and
// around each page open, and a loop whose open found the table full takes every loop's lock, in the
// order of their places: while it holds them nothing in the process can take a descriptor (once the
// loops run, their accepts and page opens are all that take one), so the number its reserve frees
// is free for its open. Other loops may still close descriptors meanwhile, which only leaves the
// open a lower number. Its own lock is not held there (the open that failed has released it), and
// no other path takes more than one lock, so no two loops can wait for each other. The page's
// descriptor then becomes the next reserve in place: dup3 puts a duplicate of the loop's epoll
// instance on its number, in one step, so that number is never free for an accept to take. An open
// that fails for another reason (the page is missing, or may not be read) makes the reserve again
// before the locks are released, on the number just freed. Uncontended, each lock lies on a cache
// line of its own, and the page open's costs two atomic operations on it; the accepts' are taken
// once a burst.
#pragma once

#include "base/buffer.h"
#include "base/result.h"

#include <cstddef>
#include <memory>
#include <mutex>

namespace zelbor::server {

// One lock per epoll loop, shared by them all; see above.
class DescriptorLocks {
public:
  explicit DescriptorLocks(std::size_t loops);
  DescriptorLocks(const DescriptorLocks&) = delete;
  DescriptorLocks& operator=(const DescriptorLocks&) = delete;

  // Held by its loop around what takes descriptors: its accepts and its page opens.
  std::mutex& of(std::size_t place) { return locks_[place].mutex; }
  // Every loop's lock, in the order of their places, and their release.
  void lock_all();
  void unlock_all();

private:
  struct alignas(64) Lock {
    std::mutex mutex;
  };
  std::unique_ptr<Lock[]> locks_;
  std::size_t count_;
};

// One epoll loop's reserve and page reads. Used on the loop's thread only.
class PageReader {
public:
  PageReader() = default;
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;
  ~PageReader();

  // Takes the reserve, a duplicate of `duplicated` (the loop's epoll instance, which outlives
  // this reader), for the loop at `place` of `locks`.
  Status set_up(DescriptorLocks& locks, std::size_t place, int duplicated);

  // As read_whole_file (server/page_file.h), with the reserve taken when the table is full.
  Result<Buffer> read(const char* name, Buffer buffer);

private:
  int open_with_reserve(const char* name);

  DescriptorLocks* locks_ = nullptr;
  std::size_t place_ = 0;
  int duplicated_ = -1;
  int reserve_ = -1; // -1 while a reserve could not be made again: the next full table tries
};

} // namespace zelbor::server
