// One open, as few reads as the file's size allows and one close. A file that fits the buffer
// takes one read: a short read from a regular file means its end, so there is no fstat and no
// second read. A file that fills the buffer is measured with fstat and the buffer grown once to
// hold all of it and a byte more, so the next read reaches the end; stepping up by doubling
// would cost a read, an allocation and a copy per step. A file that grows while it is read is
// measured again whenever a read fills the buffer, and read to where the reads end. O_NONBLOCK
// keeps a FIFO put in the page file's place from blocking an event loop.
#include "server/page_file.h"

#include "base/system_error.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zelbor::server {
namespace {

constexpr std::size_t kMinimumBuffer = kMinimumPageBuffer;
constexpr std::size_t kPageBytes = 4096;

} // namespace

std::size_t capacity_for_rest(const Buffer& buffer, bool regular_file, std::uint64_t file_size) {
  const std::size_t doubled =
      buffer.capacity() < kMinimumBuffer ? kMinimumBuffer : buffer.capacity() * 2;
  if (!regular_file || file_size < buffer.size()) {
    return doubled;
  }
  const std::size_t wanted = (static_cast<std::size_t>(file_size) / kPageBytes + 1) * kPageBytes;
  return wanted > buffer.capacity() ? wanted : doubled;
}

Error file_error(const char* operation, const char* name, int code) {
  std::string prefix = operation;
  prefix.push_back(' ');
  prefix.append(name);
  return system_error(prefix, code);
}

int open_for_reading(const char* name) {
  return ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

Result<Buffer> read_whole_file(const char* name, Buffer buffer) {
  const int fd = open_for_reading(name);
  if (fd < 0) {
    return file_error("open", name, errno);
  }
  Result<Buffer> read = read_open_file(fd, name, std::move(buffer));
  ::close(fd);
  return read;
}

Result<Buffer> read_open_file(int fd, const char* name, Buffer buffer) {
  if (!buffer) {
    buffer = Buffer::allocate(kMinimumBuffer);
  }
  buffer.clear();
  while (true) {
    if (!buffer || buffer.space() == 0) {
      struct stat status {};
      const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
      if (!buffer.reserve(
              capacity_for_rest(buffer, regular, static_cast<std::uint64_t>(status.st_size)))) {
        return file_error("read", name, ENOMEM);
      }
    }
    const std::size_t space = buffer.space();
    const ssize_t got = ::read(fd, buffer.end(), space);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return file_error("read", name, errno);
    }
    buffer.commit(static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < space) {
      return buffer;
    }
  }
}

} // namespace zelbor::server
