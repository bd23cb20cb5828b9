#include "server/descriptor_reserve.h"

#include "base/system_error.h"
#include "server/page_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace zelbor::server {
namespace {

bool table_full(int code) {
  // ENFILE is the system's table: a reserve does not hold a file of its own there, but the open
  // is tried once more all the same, as files may have been freed.
  return code == EMFILE || code == ENFILE;
}

} // namespace

DescriptorLocks::DescriptorLocks(std::size_t loops)
    : locks_(std::make_unique<Lock[]>(loops)), count_(loops) {}

void DescriptorLocks::lock_all() {
  for (std::size_t i = 0; i < count_; ++i) {
    locks_[i].mutex.lock();
  }
}

void DescriptorLocks::unlock_all() {
  for (std::size_t i = count_; i > 0; --i) {
    locks_[i - 1].mutex.unlock();
  }
}

PageReader::~PageReader() {
  if (reserve_ >= 0) {
    ::close(reserve_);
  }
}

Status PageReader::set_up(DescriptorLocks& locks, std::size_t place, int duplicated) {
  locks_ = &locks;
  place_ = place;
  duplicated_ = duplicated;
  reserve_ = ::fcntl(duplicated, F_DUPFD_CLOEXEC, 0);
  if (reserve_ < 0) {
    return system_error("fcntl", errno);
  }
  return {};
}

Result<Buffer> PageReader::read(const char* name, Buffer buffer) {
  if (locks_ == nullptr) {
    return read_whole_file(name, std::move(buffer));
  }
  int fd = -1;
  int code = 0;
  {
    const std::lock_guard<std::mutex> held(locks_->of(place_));
    fd = open_for_reading(name);
    code = errno;
  }
  if (fd >= 0) {
    Result<Buffer> read = read_open_file(fd, name, std::move(buffer));
    ::close(fd);
    return read;
  }
  if (!table_full(code)) {
    return file_error("open", name, code);
  }
  fd = open_with_reserve(name);
  if (fd < 0) {
    return file_error("open", name, errno);
  }
  Result<Buffer> read = read_open_file(fd, name, std::move(buffer));
  // The page's number becomes the reserve without ever being free.
  if (::dup3(duplicated_, fd, O_CLOEXEC) == fd) {
    reserve_ = fd;
  } else {
    ::close(fd);
  }
  return read;
}

// The open in the reserve's place, with every loop's lock held (see the header); the page's
// descriptor, or -1 with errno set.
int PageReader::open_with_reserve(const char* name) {
  locks_->lock_all();
  if (reserve_ >= 0) {
    ::close(reserve_);
  }
  const int fd = open_for_reading(name);
  const int code = errno;
  // A failed open leaves the number free, and only this thread may take a descriptor now.
  reserve_ = fd < 0 ? ::fcntl(duplicated_, F_DUPFD_CLOEXEC, 0) : -1;
  locks_->unlock_all();
  errno = code;
  return fd;
}

} // namespace zelbor::server
